// The sources' slots and their one index: a name finds its own slot and container, and only while
// the slot carries it, whatever came and went before.
#include "records/FramesContainer.h"
#include "records/SourceTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// A new source as its command brings it to the clock thread: a whole slot and its index entry.
struct Arrival {
    explicit Arrival(const std::string& name) : slot(name), entry(SourceTable::makeEntry(name))
    {
        slot.container = std::make_unique<FramesContainer>();
        container = slot.container.get();
    }
    SourceSlot slot;
    SourceTable::Index::node_type entry;
    FramesContainer* container = nullptr;
};

}  // namespace

TEST(SourceTable, ANameFindsItsOwnSlotAndContainerOnlyWhileTheSlotCarriesItAndFreeSlotsAreTakenFirst)
{
    SourceTable table(8);
    const auto arrive = [&](const std::string& name) {
        Arrival arrival(name);
        table.add(arrival.slot, arrival.entry);
        return arrival.container;
    };
    const auto leave = [&](const std::string& name) {
        std::unique_ptr<FramesContainer> container;
        SourceTable::Index::node_type entry = table.giveBack(*table.find(name), container);
        EXPECT_FALSE(entry.empty());
        EXPECT_NE(container, nullptr);
    };
    const FramesContainer* a = arrive("A");
    arrive("B");
    const FramesContainer* c = arrive("C");
    leave("B");
    EXPECT_EQ(table.find("B"), nullptr);
    EXPECT_EQ(table.container("B"), nullptr);
    EXPECT_EQ(table.inUse(), 2u);

    // The slot B gave back is taken before the list grows, and what it still held leaves with
    // the arrival instead of being freed.
    {
        Arrival d("D");
        table.add(d.slot, d.entry);
        EXPECT_EQ(table.list().size(), 3u);
        EXPECT_EQ(table.positionOf(*table.find("D")), 1u);
        EXPECT_EQ(table.container("D"), d.container);
        EXPECT_EQ(d.slot.container, nullptr);
        EXPECT_FALSE(d.slot.inUse);
    }
    // The others still find their own.
    EXPECT_EQ(table.container("A"), a);
    EXPECT_EQ(table.container("C"), c);

    // Only slots given back at the end are dropped.
    std::string storage;
    EXPECT_FALSE(table.dropLastFree(storage));
    leave("C");
    leave("A");
    EXPECT_TRUE(table.dropLastFree(storage));
    EXPECT_FALSE(table.dropLastFree(storage));
    EXPECT_EQ(table.list().size(), 2u);
    EXPECT_EQ(table.inUse(), 1u);
    EXPECT_EQ(table.find("A"), nullptr);
    // A returning name is a new arrival, into the first free slot.
    arrive("C");
    EXPECT_EQ(table.positionOf(*table.find("C")), 0u);
    EXPECT_EQ(table.index().size(), 2u);
}
