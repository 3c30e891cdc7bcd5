// One queued command for the clock thread.
#include "controller/QueuedCommand.h"

#include "records/AVFramesContainer.h"

namespace command {

SourceAdded::SourceAdded(std::string name) : source(std::move(name)), data(std::make_unique<SourceData>())
{
    // Built from `source` because `name` has already been moved from; the container is set
    // afterwards, since assigning the whole slot would replace it.
    data->slot = SourceSlot(source);
    data->slot.container = std::make_unique<AVFramesContainer>();
}

SenderAdded::SenderAdded(std::string name) : data(std::make_unique<SenderData>(std::move(name))) {}

SenderReshaped::SenderReshaped(std::string name) : data(std::make_unique<SenderData>(std::move(name))) {}

}  // namespace command

// The command keeps ownership, so the pointer is borrowed; it is also null once `data` has been
// moved out.
SenderData* QueuedCommand::senderData() const
{
    if (const auto* added = as<command::SenderAdded>())
        return added->data.get();
    if (const auto* reshaped = as<command::SenderReshaped>())
        return reshaped->data.get();
    return nullptr;
}
