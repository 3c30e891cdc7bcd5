// The bridge over a real engine (clocked by the test): its JSON documents, its commands to the
// engine, and what it refuses.
#include "QMLWrapper.h"

#include "records/NDISenderData.h"
#include "support/CapturedLog.h"
#include "support/Eventually.h"
#include "support/RuntimeDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The log lines written since the last call, from the process's captured log.
class NewLines {
public:
    // Keeps a reference, so the log must outlive this object. Counting starts at zero, so the
    // first take() also returns whatever was captured before this object was made.
    explicit NewLines(CapturedLog& log) : log_(log) {}
    // Copies the whole log, returns the lines past the mark as "kind: text" and moves the mark.
    // Tests call it once and drop the result to forget what their setup logged, then again to see
    // what one call wrote.
    std::vector<std::string> take()
    {
        const auto lines = log_.lines();
        std::vector<std::string> fresh;
        // The kind of a line is used as the index, so the order must be that of QtMsgType's
        // values: debug 0, warning 1, critical 2, fatal 3 and info 4, which comes last although it
        // is the milder kind.
        static const char* const kinds[] = {"debug", "warning", "critical", "fatal", "info"};
        for (size_t i = seen_; i < lines.size(); ++i)
            fresh.push_back(std::string(kinds[lines[i].first]) + ": " + lines[i].second);
        // The mark comes from the copy read above, not from a second look at the log, so a line
        // another thread writes in the meantime is returned by the next call instead of being
        // lost.
        seen_ = lines.size();
        return fresh;
    }
    // Matches a plain substring anywhere in one line, the "kind: " prefix included, so a part such
    // as "warning: Refused" checks severity and text together. An empty list gives false.
    static bool has(const std::vector<std::string>& lines, const std::string& part)
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }

private:
    CapturedLog& log_;
    size_t seen_ = 0;
};

// One recorded signal: the short label given to record() in the connect call, not the Qt signal's
// name, and the JSON text it carried.
struct Emission {
    std::string signal;
    std::string text;
};

// Owns a bridge with its real engine and records what it sends to the page. A call on the bridge
// queues commands for the engine, and a test decides when they take effect by calling
// applyQueue(). The bridge's cache is read through cachedState() and the engine's model through
// mappingOf() and usageOf(), so a test can check that the two agree. Members are built in
// declaration order, so the runtime folder and the log capture are in place before the bridge
// starts.
class Bridge : public ::testing::Test {
protected:
    Bridge()
    {
        engine().blocks().setFormat(48000, 512);
        // These connections have no receiver object, so each lambda runs at once on the thread
        // that emits, without an event loop. That is why tests can read emissions right after a
        // call, and why record() takes a lock.
        QObject::connect(&bridge, &QMLWrapper::sourcesUpdated, [this](QString t) { record("sources", t); });
        QObject::connect(&bridge, &QMLWrapper::sendersUpdated, [this](QString t) { record("senders", t); });
        QObject::connect(&bridge, &QMLWrapper::connectionsUpdated, [this](QString t) { record("connections", t); });
        QObject::connect(&bridge, &QMLWrapper::setAVDelaySignal, [this](QString t) { record("delay", t); });
    }

    AudioController& engine() { return bridge.controller(); }
    // The commands queued so far take effect, as at the next block.
    void applyQueue() { engine().processQueue(); }

    // What uiReady sends now: the sources, senders and connections documents.
    std::vector<std::string> cachedState()
    {
        // Asking for the state throws away the signals recorded so far, and the answer itself is
        // removed again below. A test that still needs earlier emissions must check them before it
        // calls this or the two helpers built on it.
        emissions.clear();
        bridge.uiReady();
        std::vector<std::string> texts;
        for (const Emission& e : emissions)
            texts.push_back(e.text);
        emissions.clear();
        return texts;
    }
    // Index 2 is right while the failures signal is not recorded. A test that connects
    // senderFailuresUpdated gets that document at index 2 and the connections at 3, so it reads
    // the emissions itself.
    std::string cachedConnections() { return cachedState().at(2); }
    std::string cachedSenders() { return cachedState().at(1); }

    // Reads the engine's model, not the bridge's cache, so a change shows here after applyQueue().
    // The result is a copy made under the model lock; an unknown sender or channel throws from
    // at() and fails the test.
    ChannelMapping mappingOf(const std::string& sender, size_t channel)
    {
        std::lock_guard<std::mutex> lock(engine().blocks().queueMutex());
        return engine().blocks().ndiSendersData().at(sender)->mappings.at(channel);
    }
    // The number of sender channels the engine currently routes from this source. Tests use it to
    // see that a route is taken once and given back once.
    int usageOf(const std::string& source)
    {
        std::lock_guard<std::mutex> lock(engine().blocks().queueMutex());
        return engine().blocks().routesFrom(source);
    }
    // A sender made from the page, its command applied.
    void addSender(const QString& name, int channels)
    {
        bridge.senderAdded(name, channels);
        applyQueue();
    }
    // A source found on the network.
    void discover(const std::set<std::string>& sources) { engine().commands().sourceListChanged(sources); }

    // Signals come from the engine's threads too.
    void record(const char* signal, const QString& text)
    {
        std::lock_guard<std::mutex> lock(emissionsMutex);
        emissions.push_back({signal, text.toStdString()});
    }

    RuntimeDir dir;
    CapturedLog log;
    NewLines newLines {log};
    // With no clock of its own the engine processes nothing by itself, so the moment between
    // queuing a command and applying it can be tested.
    QMLWrapper bridge {AudioController::Clock::None};
    std::mutex emissionsMutex;
    std::vector<Emission> emissions;
};

const QString kSource = QStringLiteral("STUDIO (Mic)");
const std::string kSourceName = "STUDIO (Mic)";

}  // namespace

// The version is what follows the last space. Text without a space is taken whole, and a trailing
// space leaves nothing after it, so "runtime 1.0.0 " gives an empty version rather than 1.0.0.
TEST(BridgeVersion, TheNdiLibraryVersionIsTheLastWordOfTheLibrarysText)
{
    const struct {
        const char* text;
        const char* version;
    } cases[] = {
        {"Veltrane NDI runtime 1.0.0", "1.0.0"},
        {"5.6.1", "5.6.1"},
        {"", ""},
        {"runtime 1.0.0 ", ""},
        {"two  spaces", "spaces"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QMLWrapper::versionFromText(QString::fromUtf8(c.text)).toStdString(), c.version);
    }
}

TEST_F(Bridge, AnEmptyCacheSendsEmptyDocumentsInOrder)
{
    bridge.uiReady();
    // Exactly three: the failures document also exists, but this fixture does not record it unless
    // a test connects it.
    ASSERT_EQ(emissions.size(), 3u);
    EXPECT_EQ(emissions[0].signal, "sources");
    EXPECT_EQ(emissions[0].text, "{}");
    EXPECT_EQ(emissions[1].signal, "senders");
    EXPECT_EQ(emissions[1].text, "{}");
    EXPECT_EQ(emissions[2].signal, "connections");
    EXPECT_EQ(emissions[2].text, "[]");
    // A reload asks again and gets the same.
    EXPECT_EQ(cachedState(), (std::vector<std::string> {"{}", "{}", "[]"}));
}

TEST_F(Bridge, EachSourceReportSendsTheWholeSourcesDocumentInKeyOrder)
{
    // The steps build on each other, so their order matters. A value of -1 is a source whose
    // channels are not counted yet and 0 is one without audio. A count for a source not seen
    // before adds it, as "C" shows.
    const struct {
        const char* step;
        std::function<void()> report;
        const char* document;
    } steps[] = {
        {"found", [&] { bridge.addSourceToUI("B (b)", -1); }, R"j({"B (b)":-1})j"},
        {"another found", [&] { bridge.addSourceToUI("A (a)", -1); }, R"j({"A (a)":-1,"B (b)":-1})j"},
        {"counted", [&] { bridge.updateSourceChannelsInUI("B (b)", 2); }, R"j({"A (a)":-1,"B (b)":2})j"},
        {"no audio", [&] { bridge.updateSourceChannelsInUI("A (a)", 0); }, R"j({"A (a)":0,"B (b)":2})j"},
        {"counted unseen", [&] { bridge.updateSourceChannelsInUI("C \"c\"", 8); },
         R"j({"A (a)":0,"B (b)":2,"C \"c\"":8})j"},
        {"gone", [&] { bridge.removeSourceFromUI("A (a)"); }, R"j({"B (b)":2,"C \"c\"":8})j"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        emissions.clear();
        s.report();
        // One report gives one signal with the complete document, so the page can replace what it
        // holds instead of merging changes.
        ASSERT_EQ(emissions.size(), 1u);
        EXPECT_EQ(emissions[0].signal, "sources");
        EXPECT_EQ(emissions[0].text, s.document);
    }
    EXPECT_EQ(cachedState().at(0), R"j({"B (b)":2,"C \"c\"":8})j");
}

TEST_F(Bridge, ASourceThatLeftStaysOutOfTheSourcesDocumentUntilItReturns)
{
    discover({"A (a)", "B (b)"});
    applyQueue();
    // The count turns B from -1 into 2, so the document below would show a leftover entry if
    // leaving did not remove it.
    engine().commands().updateSourceChannelCounts("B (b)", 2);
    applyQueue();
    discover({"A (a)"});
    applyQueue();
    // Each later finder pass reports the one that left as carrying no media.
    for (int pass = 0; pass < 3; ++pass) {
        // A report about a source that is no longer in the set must not bring it back: after three
        // of them the document still lists A alone.
        engine().commands().updateSourceChannelCounts("B (b)", -1);
        applyQueue();
    }
    EXPECT_EQ(cachedState().at(0), R"j({"A (a)":-1})j");
    discover({"A (a)", "B (b)"});
    applyQueue();
    // Coming back in the set is enough for B to be listed again, and its count is then accepted as
    // before.
    engine().commands().updateSourceChannelCounts("B (b)", 2);
    applyQueue();
    EXPECT_EQ(cachedState().at(0), R"j({"A (a)":-1,"B (b)":2})j");
}

TEST_F(Bridge, AnInitializedSenderSetGivesSendersThenTheirConnections)
{
    // The position in each list is the sender's channel and the pair is the source channel and
    // source name; {-1, ""} is a free channel. So the second entry of "Out" means its channel 1 is
    // fed by channel 1 of the source.
    std::unordered_map<std::string, std::vector<ChannelMapping>> mappings {
        {"Monitor", {{0, kSourceName}, {-1, ""}}},
        {"Out", {{-1, ""}, {1, kSourceName}, {-1, ""}}},
        {"Quiet", {}},
    };
    // Monitor is given a video source on purpose, to show that none is reported for it. Quiet has
    // an empty name, which means no video.
    std::unordered_map<std::string, std::string> video {{"Monitor", "CAM (1)"}, {"Out", "CAM (1)"}, {"Quiet", ""}};
    bridge.sendersInitialized(mappings, video);

    ASSERT_EQ(emissions.size(), 2u);
    EXPECT_EQ(emissions[0].signal, "senders");
    EXPECT_EQ(emissions[0].text, R"j({"Monitor":2,"Out":3,"Quiet":0})j");
    EXPECT_EQ(emissions[1].signal, "connections");
    // The senders' order is the map's own: compare the elements as a set.
    std::vector<std::string> elements;
    // Two routed audio channels and one video source give three elements; free channels, Monitor's
    // video and Quiet's empty name give none.
    for (const QJsonValue& v : QJsonDocument::fromJson(QByteArray::fromStdString(emissions[1].text)).array())
        elements.push_back(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact).toStdString());
    std::sort(elements.begin(), elements.end());
    // Written in sorted order: the quote that opens "Video" sorts before the digits, so the video
    // element comes first.
    const std::vector<std::string> expected {
        R"j({"senderChannel":"Video","senderName":"Out","sourceChannel":"Video","sourceName":"CAM (1)"})j",
        R"j({"senderChannel":0,"senderName":"Monitor","sourceChannel":0,"sourceName":"STUDIO (Mic)"})j",
        R"j({"senderChannel":1,"senderName":"Out","sourceChannel":1,"sourceName":"STUDIO (Mic)"})j",
    };
    EXPECT_EQ(elements, expected) << "no video connection for Monitor, channels from 0";
    // None of the names used here contains these sequences, so finding one would mean the JSON was
    // written with spacing.
    for (const char* spacing : {": ", ", ", "\n"})
        EXPECT_EQ(emissions[1].text.find(spacing), std::string::npos) << "compact";
    EXPECT_EQ(cachedSenders(), R"j({"Monitor":2,"Out":3,"Quiet":0})j");
}

TEST_F(Bridge, AConnectionIsRoutedCountedAndCachedAndItsRemovalUndoesIt)
{
    discover({kSourceName});
    addSender("Out", 2);
    ASSERT_EQ(usageOf(kSourceName), 0);

    // Made twice, it is one connection: the second replaces the first.
    bridge.connectionAdded(kSource, 1, "Out", 0);
    bridge.connectionAdded(kSource, 1, "Out", 0);
    applyQueue();
    // The same link sent twice must count 1, not 2; otherwise the single removal below would leave
    // the source taken for good.
    EXPECT_EQ(usageOf(kSourceName), 1);
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, 1);
    EXPECT_EQ(mappingOf("Out", 0).sourceName, kSourceName);
    const std::string one = R"j({"senderChannel":0,"senderName":"Out","sourceChannel":1,"sourceName":"STUDIO (Mic)"})j";
    EXPECT_EQ(cachedConnections(), "[" + one + "]");

    bridge.connectionRemoved(kSource, 1, "Out", 0);
    // Checked before applyQueue(): the cache changes with the call, while the engine's mapping and
    // count follow when the queue is processed.
    EXPECT_EQ(cachedConnections(), "[]");
    applyQueue();
    EXPECT_EQ(usageOf(kSourceName), 0);
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, -1);
    EXPECT_EQ(mappingOf("Out", 0).sourceName, "");

    // Linked before discovery reports it (a page a step ahead, or a source just back): it is
    // routed, so it is received once it appears.
    bridge.connectionAdded("LATE (Src)", 0, "Out", 1);
    applyQueue();
    EXPECT_EQ(usageOf("LATE (Src)"), 1);
    discover({kSourceName, "LATE (Src)"});
    applyQueue();
    // Discovery must not count the waiting route a second time, so it stays at 1.
    EXPECT_EQ(usageOf("LATE (Src)"), 1);
}

TEST_F(Bridge, AConnectionThatReplacesAnotherReleasesTheSourceItReplaced)
{
    const QString other = QStringLiteral("STUDIO (Desk)");
    discover({kSourceName, other.toStdString()});
    addSender("Out", 2);
    // Both channels of "Out" start on the same source, so its count is 2 before the replacements.
    bridge.connectionAdded(kSource, 0, "Out", 0);
    bridge.connectionAdded(kSource, 1, "Out", 1);
    bridge.videoConnectionAdded("CAM (1)", "Out");
    applyQueue();

    // Straight over the old ones, as a page that lost track of them would.
    bridge.connectionAdded(other, 3, "Out", 0);
    bridge.connectionAdded(kSource, 2, "Out", 1);  // the same source, another channel
    bridge.videoConnectionAdded("CAM (2)", "Out");
    applyQueue();
    // Worked out: channel 0 moves to the other source, 2 - 1 = 1; channel 1 gives up its old route
    // and takes a new one from the same source, 1 - 1 + 1 = 1. A replacement that did not release
    // first would leave 3.
    EXPECT_EQ(usageOf(kSourceName), 1);
    EXPECT_EQ(usageOf(other.toStdString()), 1);
    EXPECT_EQ(mappingOf("Out", 0).sourceName, other.toStdString());
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, 3);
    EXPECT_EQ(mappingOf("Out", 1).sourceChannel, 2);
    // The replaced links are gone from the cache as well, with one entry per sender channel in
    // channel order and the video entry last.
    EXPECT_EQ(cachedConnections(),
              R"j([{"senderChannel":0,"senderName":"Out","sourceChannel":3,"sourceName":"STUDIO (Desk)"},)j"
              R"j({"senderChannel":1,"senderName":"Out","sourceChannel":2,"sourceName":"STUDIO (Mic)"},)j"
              R"j({"senderChannel":"Video","senderName":"Out","sourceChannel":"Video","sourceName":"CAM (2)"}])j");
    {
        std::lock_guard<std::mutex> lock(engine().blocks().queueMutex());
        EXPECT_EQ(engine().blocks().ndiSendersData().at("Out")->videoSource, "CAM (2)");
    }

    // Undone by the page one by one, nothing is left taken.
    bridge.connectionRemoved(other, 3, "Out", 0);
    bridge.connectionRemoved(kSource, 2, "Out", 1);
    bridge.videoConnectionRemoved("CAM (2)", "Out");
    applyQueue();
    EXPECT_EQ(usageOf(kSourceName), 0);
    EXPECT_EQ(usageOf(other.toStdString()), 0);
    EXPECT_EQ(cachedConnections(), "[]");
}

TEST_F(Bridge, ARemovedSendersConnectionsLeaveTheCacheWithIt)
{
    discover({kSourceName});
    addSender("Gone", 2);
    addSender("Kept", 1);
    bridge.connectionAdded(kSource, 0, "Gone", 0);
    bridge.connectionAdded(kSource, 1, "Gone", 1);
    bridge.videoConnectionAdded("CAM (1)", "Gone");
    bridge.connectionAdded(kSource, 0, "Kept", 0);
    applyQueue();

    // Removed with its connections in place: the engine releases them, the cache drops them.
    bridge.senderRemoved("Gone");
    applyQueue();
    // Three routes were made from the source, two into "Gone" and one into "Kept", so 3 - 2 = 1
    // remains.
    EXPECT_EQ(usageOf(kSourceName), 1);
    const std::vector<std::string> state = cachedState();  // what a reloaded page gets
    EXPECT_EQ(state.at(1), R"j({"Kept":1})j");
    EXPECT_EQ(state.at(2),
              R"j([{"senderChannel":0,"senderName":"Kept","sourceChannel":0,"sourceName":"STUDIO (Mic)"}])j");

    // A new sender of the same name starts without them.
    addSender("Gone", 2);
    // Connections are cached by sender name, so entries left behind would reappear on the new
    // sender although the engine routes nothing to it. The quotes keep the search to the exact
    // name.
    EXPECT_EQ(cachedConnections().find("\"Gone\""), std::string::npos);
}

TEST_F(Bridge, ConnectionsOutsideTheKnownSendersChannelsOrNotInForceChangeNothing)
{
    discover({kSourceName, "STUDIO (Desk)"});
    addSender("Out", 2);
    // Channel 1 is routed and channel 0 stays free, so the cases below can try both a mismatched
    // removal and a removal of nothing.
    bridge.connectionAdded(kSource, 0, "Out", 1);
    bridge.videoConnectionAdded("CAM (1)", "Out");
    applyQueue();
    // Known to the engine but never reported to the page: the bridge does not know it.
    engine().commands().addSender("Hidden", 2);
    applyQueue();
    const std::vector<std::string> before = cachedState();
    newLines.take();

    // "Out" has two channels, so 0 and 1 are valid and 2 is the first one refused. Each case is a
    // call that must leave both the cache and the engine as they are.
    const struct {
        const char* what;
        std::function<void()> call;
    } cases[] = {
        {"added, unknown sender", [&] { bridge.connectionAdded(kSource, 0, "Nobody", 0); }},
        {"added, sender only the engine knows", [&] { bridge.connectionAdded(kSource, 0, "Hidden", 0); }},
        {"added, channel past the count", [&] { bridge.connectionAdded(kSource, 0, "Out", 2); }},
        {"added, negative sender channel", [&] { bridge.connectionAdded(kSource, 0, "Out", -1); }},
        {"added, negative source channel", [&] { bridge.connectionAdded(kSource, -1, "Out", 0); }},
        {"removed, unknown sender", [&] { bridge.connectionRemoved(kSource, 0, "Nobody", 1); }},
        {"removed, channel past the count", [&] { bridge.connectionRemoved(kSource, 0, "Out", 7); }},
        {"removed, negative sender channel", [&] { bridge.connectionRemoved(kSource, 0, "Out", -1); }},
        // A page out of step: the channel is fed by another channel, or the sender carries
        // another source's video.
        {"removed, another channel of the source", [&] { bridge.connectionRemoved(kSource, 1, "Out", 1); }},
        {"removed, another source", [&] { bridge.connectionRemoved("STUDIO (Desk)", 0, "Out", 1); }},
        {"removed, a free channel", [&] { bridge.connectionRemoved(kSource, 0, "Out", 0); }},
        {"video removed, another source", [&] { bridge.videoConnectionRemoved("CAM (2)", "Out"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.call();
        // The queue is processed even though nothing should be in it, so a command that slipped
        // through would show in the checks below.
        applyQueue();
        const std::vector<std::string> lines = newLines.take();
        // The first letter is left out so that "Connection" and "connection" both match.
        EXPECT_TRUE(NewLines::has(lines, "onnection")) << "the refusal is logged";
        EXPECT_TRUE(NewLines::has(lines, "refused")) << "the refusal is logged";
        // This text would come from the engine's own check. Its absence shows that the bridge
        // turned the call down before queuing anything.
        EXPECT_FALSE(NewLines::has(lines, "Refused channel mapping")) << "no command reached the engine";
        EXPECT_EQ(usageOf(kSourceName), 1);
        EXPECT_EQ(mappingOf("Out", 0).sourceChannel, -1);
        EXPECT_EQ(mappingOf("Out", 1).sourceChannel, 0);
        EXPECT_EQ(mappingOf("Hidden", 0).sourceChannel, -1);
        EXPECT_EQ(usageOf("STUDIO (Desk)"), 0);
        {
            std::lock_guard<std::mutex> lock(engine().blocks().queueMutex());
            EXPECT_EQ(engine().blocks().ndiSendersData().at("Out")->videoSource, "CAM (1)");
        }
        // The state is the same after every case, so the cases do not depend on their order.
        EXPECT_EQ(cachedState(), before);
    }
}

TEST_F(Bridge, SendersThatCannotBeMadeAreRefusedBeforeTheEngine)
{
    addSender("Out", 2);
    const std::vector<std::string> before = cachedState();
    const struct {
        const char* name;
        // One below the lowest count, one above the highest (1025, as the limit is 1024), and a
        // count that is fine with a name that is taken.
        int channels;
    } cases[] = {
        {"Negative", -1},
        {"Huge", QMLWrapper::kMaxSenderChannels + 1},
        {"Out", 6},  // the name is in use
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        newLines.take();
        bridge.senderAdded(c.name, c.channels);
        applyQueue();
        EXPECT_TRUE(NewLines::has(newLines.take(), "warning: senderAdded refused"));
        EXPECT_EQ(cachedState(), before);
        std::lock_guard<std::mutex> lock(engine().blocks().queueMutex());
        EXPECT_EQ(engine().blocks().ndiSendersData().size(), 1u);
        // The sender already there keeps its 2 channels; the refused request for 6 neither
        // replaces nor resizes it.
        EXPECT_EQ(engine().blocks().ndiSendersData().at("Out")->mappings.size(), 2u);
    }
    // The limits themselves are accepted.
    addSender("None", 0);
    addSender("Most", QMLWrapper::kMaxSenderChannels);
    EXPECT_EQ(cachedSenders(), R"j({"Most":1024,"None":0,"Out":2})j");
}

TEST_F(Bridge, ASenderTheLibraryWouldNotMakeIsReportedFailedUntilItGoes)
{
    QObject::connect(&bridge, &QMLWrapper::senderFailuresUpdated, [this](QString t) { record("failures", t); });
    // The built-in runtime announces nothing in a registry other users may enter.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    bridge.senderAdded("Broken", 2);
    // Put back before the second sender, so only "Broken" fails. It also shows that the sender is
    // made within the senderAdded call: by the time the queue is applied the folder is private
    // again.
    ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
    bridge.senderAdded("Fine", 1);
    applyQueue();
    // "Fine" comes up without trouble and sends nothing, so the page hears about failures only
    // when the set of them changes.
    ASSERT_EQ(emissions.size(), 1u) << "one change, one document";
    EXPECT_EQ(emissions[0].signal, "failures");
    EXPECT_EQ(emissions[0].text, R"j({"Broken":"not on the network"})j");
    EXPECT_TRUE(NewLines::has(newLines.take(), "warning: Cannot create NDI sender \"Broken\""));

    // The senders document is what stored files and pages rely on: unchanged, with the failure
    // right after it.
    emissions.clear();
    bridge.uiReady();
    // Four documents now that the failures are recorded: sources, senders, failures, connections.
    // The failed sender is still listed among the senders with its channel count.
    ASSERT_EQ(emissions.size(), 4u);
    EXPECT_EQ(emissions[1].text, R"j({"Broken":2,"Fine":1})j");
    EXPECT_EQ(emissions[2].signal, "failures");
    EXPECT_EQ(emissions[2].text, R"j({"Broken":"not on the network"})j");

    // A new sender set (a file loaded) keeps the failures of its own senders only.
    std::unordered_map<std::string, std::vector<ChannelMapping>> loaded {{"Broken", {}}, {"Other", {}}};
    std::unordered_map<std::string, std::string> video;
    emissions.clear();
    bridge.sendersInitialized(loaded, video);
    ASSERT_EQ(emissions.size(), 3u);
    EXPECT_EQ(emissions[1].text, R"j({"Broken":"not on the network"})j");
    // An empty reason clears the failure. The next report is about "Gone", which is not in the set
    // loaded below, so its failure is dropped and the document ends up empty.
    bridge.senderStateInUI("Broken", "");  // made again, on the network this time
    loaded.erase("Broken");
    bridge.senderStateInUI("Gone", "not on the network");
    emissions.clear();
    bridge.sendersInitialized(loaded, video);
    EXPECT_EQ(emissions.at(1).text, "{}");

    bridge.senderStateInUI("Broken", "not on the network");
    emissions.clear();
    bridge.senderRemoved("Broken");
    // Removing a sender sends no senders document, since the page asked for it. The one signal is
    // the failures document, which has lost its entry.
    ASSERT_EQ(emissions.size(), 1u);
    EXPECT_EQ(emissions[0].text, "{}");
}

TEST_F(Bridge, ARouteFromOneOfTheApplicationsOwnSendersIsRefusedAndThePageToldWhy)
{
    QObject::connect(&bridge, &QMLWrapper::connectionRefused, [this](QString t) { record("refused", t); });
    addSender("Desk", 2);
    addSender("Out", 2);
    std::string desk;
    {
        std::lock_guard<std::mutex> lock(engine().blocks().queueMutex());
        // The name the sender goes by on the network, which is what a page would offer as a
        // source. It is read from the engine because it is more than the plain "Desk".
        desk = engine().blocks().ndiSendersData().at("Desk")->fullName;
    }
    ASSERT_FALSE(desk.empty());
    const QString own = QString::fromStdString(desk);
    bridge.connectionAdded(kSource, 1, "Out", 0);
    bridge.videoConnectionAdded("CAM (1)", "Out");
    applyQueue();
    const std::vector<std::string> before = cachedState();
    emissions.clear();
    newLines.take();

    // Over connections in force: they stay as they were.
    bridge.connectionAdded(own, 0, "Out", 0);
    bridge.videoConnectionAdded(own, "Out");
    applyQueue();
    // One refusal per call and no other signal; in particular no connections document, because
    // nothing changed.
    ASSERT_EQ(emissions.size(), 2u);
    const std::string message = "Cannot route from " + desk + ": it is one of this application's own senders";
    EXPECT_EQ(emissions[0].signal, "refused");
    EXPECT_EQ(emissions[0].text, R"j({"message":")j" + message +
                                     R"j(","senderChannel":0,"senderName":"Out","sourceChannel":0,"sourceName":")j" +
                                     desk + R"j("})j");
    EXPECT_EQ(emissions[1].text, R"j({"message":")j" + message +
                                     R"j(","senderChannel":"Video","senderName":"Out","sourceChannel":"Video","sourceName":")j" +
                                     desk + R"j("})j");
    const std::vector<std::string> lines = newLines.take();
    // The log counts channels from 1 and the documents count from 0, so channel 0 in the refusal
    // above is CH 1 here.
    EXPECT_TRUE(NewLines::has(lines, "warning: Refused route from \"" + desk + "\" CH 1 to \"Out\" CH 1"));
    EXPECT_TRUE(NewLines::has(lines, "warning: Refused video from \"" + desk + "\" to \"Out\""));
    EXPECT_EQ(cachedState(), before);
    EXPECT_EQ(mappingOf("Out", 0).sourceName, kSourceName);
    EXPECT_EQ(usageOf(kSourceName), 1);
    {
        std::lock_guard<std::mutex> lock(engine().blocks().queueMutex());
        EXPECT_EQ(engine().blocks().routesFrom(desk), 0);
        EXPECT_EQ(engine().blocks().ndiSendersData().at("Out")->videoSource, "CAM (1)");
    }

    // A sender of the same name on another machine is a source like any other.
    emissions.clear();
    // Only the full name decides, so a shared sender name in brackets does not make this source
    // one of our own.
    bridge.connectionAdded("ELSEWHERE (Desk)", 0, "Out", 1);
    applyQueue();
    EXPECT_TRUE(emissions.empty());
    EXPECT_EQ(mappingOf("Out", 1).sourceName, "ELSEWHERE (Desk)");
}

TEST_F(Bridge, RemovingASenderReleasesOnlyTheChannelsStillRouted)
{
    discover({kSourceName});
    addSender("A", 1);
    addSender("B", 1);
    bridge.connectionAdded(kSource, 0, "A", 0);
    bridge.connectionAdded(kSource, 0, "B", 0);
    applyQueue();
    ASSERT_EQ(usageOf(kSourceName), 2);

    // As the page does it: the connection first, then the sender, before the next block.
    bridge.connectionRemoved(kSource, 0, "A", 0);
    newLines.take();
    bridge.senderRemoved("A");
    EXPECT_TRUE(NewLines::has(newLines.take(), "info: senderRemoved A"));
    applyQueue();
    EXPECT_EQ(usageOf(kSourceName), 1) << "A's channel was released once";

    // Removed with its connection in place: the sender's removal releases it.
    bridge.senderRemoved("B");
    applyQueue();
    EXPECT_EQ(usageOf(kSourceName), 0);
    EXPECT_EQ(cachedSenders(), "{}");
    std::lock_guard<std::mutex> lock(engine().blocks().queueMutex());
    EXPECT_TRUE(engine().blocks().ndiSendersData().empty());
}

TEST_F(Bridge, AVideoConnectionIsQueuedCachedAndRemovedThroughTheQueue)
{
    addSender("Out", 2);
    newLines.take();
    bridge.videoConnectionAdded("CAM (1)", "Out");
    EXPECT_TRUE(NewLines::has(newLines.take(), "info: conn added: CAM (1)<->Out"));
    applyQueue();
    {
        std::lock_guard<std::mutex> lock(engine().blocks().queueMutex());
        EXPECT_EQ(engine().blocks().ndiSendersData().at("Out")->videoSource, "CAM (1)");
    }
    EXPECT_EQ(cachedConnections(),
              R"j([{"senderChannel":"Video","senderName":"Out","sourceChannel":"Video","sourceName":"CAM (1)"}])j");

    bridge.videoConnectionRemoved("CAM (1)", "Out");
    EXPECT_TRUE(NewLines::has(newLines.take(), "info: conn removed: CAM (1)<->Out"));
    applyQueue();
    {
        // Removed by the clock thread between passes, like every other change.
        std::lock_guard<std::mutex> lock(engine().blocks().queueMutex());
        EXPECT_EQ(engine().blocks().ndiSendersData().at("Out")->videoSource, "");
    }
    EXPECT_EQ(cachedConnections(), "[]");

    // The monitor mix and unknown senders take no video.
    addSender("Monitor", 2);
    // Both calls are turned down, for different reasons: "Monitor" exists but takes no video, and
    // "Nobody" is not a sender at all.
    for (const char* sender : {"Monitor", "Nobody"}) {
        SCOPED_TRACE(sender);
        bridge.videoConnectionAdded("CAM (1)", sender);
        applyQueue();
        EXPECT_EQ(cachedConnections(), "[]");
    }
}

TEST_F(Bridge, DelaysGoToTheSendersDelayLineAndReportsBecomeDelayDocuments)
{
    addSender("Out", 2);
    // The page gives milliseconds and the delay line holds seconds, so -40 is read back as -0.04.
    // A negative delay is valid.
    bridge.setAVDelay("Out", 250);
    bridge.setAVDelay("Out", -40);  // waits for the change before it
    bridge.setAVDelay("Nobody", 100);
    const auto delayOf = [&] {
        std::lock_guard<std::mutex> lock(engine().blocks().queueMutex());
        return engine().blocks().ndiSendersData().at("Out")->delayBuffer.delaySeconds.load();
    };
    // Polls for up to five seconds instead of calling applyQueue(): delay changes are carried out
    // in the background, one after the other. The last one, -40, must win over 250.
    EXPECT_TRUE(eventually([&] { return delayOf() == -0.04; }, 5s)) << delayOf();
    EXPECT_TRUE(emissions.empty()) << "a delay set from the page is not echoed";

    // The opposite direction: the engine tells the page about a delay, which does send a document,
    // in milliseconds.
    bridge.setAVDelayInUI("Out", 2500);
    ASSERT_EQ(emissions.size(), 1u);
    EXPECT_EQ(emissions[0].signal, "delay");
    EXPECT_EQ(emissions[0].text, R"j({"senderDelay":2500,"senderName":"Out"})j");
}

TEST_F(Bridge, SaveWritesTheCurrentMappingFileAndSaysWhere)
{
    addSender("Out", 2);
    // Nothing in this test creates the "saved" folder, so the save has to make it.
    const std::string path = dir.path() + "/saved/routing.vltrnc";
    engine().session().setConfigFilePath(path);
    newLines.take();
    bridge.saveFileButtonPressed();
    EXPECT_TRUE(NewLines::has(newLines.take(), "info: Saved to " + path));
    std::ifstream file(path);
    ASSERT_TRUE(file.is_open());
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The file is written with a space after the colon, unlike the compact documents sent to the
    // page, so the search text includes it.
    EXPECT_NE(text.find("\"senderName\": \"Out\""), std::string::npos);
}

// Three threads work at once: one reports sources while holding the model lock, one applies
// commands, and this one adds and removes links and reloads the page. A deadlock between the
// bridge's locking and the model lock would hang the test here.
TEST_F(Bridge, EngineReportsAndPageCallsOnTheirOwnThreadsLeaveEveryDocumentWholeAndLatest)
{
    discover({kSourceName});
    addSender("Out", 2);
    constexpr int kSources = 200;
    std::atomic<bool> stop {false};
    // As the finder task reports new sources: under the engine's model lock.
    std::thread finder([&] {
        for (int i = 0; i < kSources; ++i) {
            std::lock_guard<std::mutex> lock(engine().blocks().queueMutex());
            bridge.addSourceToUI("S" + std::to_string(i), -1);
        }
    });
    // As the clock thread applies the page's commands.
    std::thread clock([&] {
        while (!stop.load(std::memory_order_acquire)) {
            engine().processQueue();
            std::this_thread::sleep_for(1ms);
        }
    });
    // Each pass makes and removes one link, alternating between channels 0 and 1, so nothing may
    // be left at the end. The reload at passes 0, 100, 200 and 300 sends the sources document from
    // this thread while the finder sends it from its own.
    for (int i = 0; i < 400; ++i) {
        bridge.connectionAdded(kSource, 0, "Out", i % 2);
        bridge.connectionRemoved(kSource, 0, "Out", i % 2);
        if (i % 100 == 0)
            bridge.uiReady();
    }
    // The clock is stopped after the finder is done. Commands queued after its last pass are
    // picked up by the applyQueue() below.
    finder.join();
    stop.store(true, std::memory_order_release);
    clock.join();
    applyQueue();

    std::string lastSources;
    // No lock is needed to read the list: both threads have been joined, and nothing else emits
    // now.
    for (const Emission& e : emissions) {
        if (e.signal != "sources")
            continue;
        // Every document is whole JSON, never a half-changed one.
        EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromStdString(e.text)).isObject()) << e.text;
        lastSources = e.text;
    }
    // The 200 reported sources plus the one discovered at the start, 201 in all.
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(lastSources)).object().size(), kSources + 1);
    // The last document sent must be the newest state. If a thread could send an older text after
    // a newer one, the page would keep the stale one.
    EXPECT_EQ(cachedState().at(0), lastSources);
    EXPECT_EQ(cachedConnections(), "[]");
    EXPECT_EQ(usageOf(kSourceName), 0);
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, -1);
    EXPECT_EQ(mappingOf("Out", 1).sourceChannel, -1);
}

TEST_F(Bridge, OneLevelsDocumentCarriesEverySendersChannelsAndNoSourceThatIsNotReceived)
{
    addSender("Out", 2);
    addSender("None", 0);
    discover({kSourceName});
    applyQueue();
    std::vector<std::string> documents;
    QObject::connect(&bridge, &QMLWrapper::levelsUpdated, [&](QString t) { documents.push_back(t.toStdString()); });
    bridge.publishLevels();
    // Nothing sent yet: the senders' channels at the floor; the source is known but not received.
    ASSERT_EQ(documents.size(), 1u);
    // A sender without channels still has its entry, as an empty list, and each silent channel
    // reads -120. The sources object is empty because nothing routes from the known source.
    EXPECT_EQ(documents[0], R"({"senders":{"None":[],"Out":[-120,-120]},"sources":{}})");
}

TEST_F(Bridge, ASteadyLevelsDocumentStopsOnceHeldPeaksHaveFallenAndAChangeOrANewPageSendsAgain)
{
    addSender("Out", 2);
    applyQueue();
    size_t sent = 0;
    QObject::connect(&bridge, &QMLWrapper::levelsUpdated, [&](QString) { ++sent; });
    // The timer's pace for three seconds: the same document every time.
    for (int i = 0; i < 60; ++i) {
        bridge.publishLevels();
        std::this_thread::sleep_for(std::chrono::milliseconds(QMLWrapper::kLevelsIntervalMs));
    }
    // The document counts as steady only after the held peaks have fallen, so it is sent for
    // roughly the first two of three seconds. Of 60 calls at least 30 must send, and at most 50
    // shows that sending stopped before the end.
    EXPECT_GE(sent, 30u) << "held peaks need about two seconds of documents to fall";
    EXPECT_LE(sent, 50u) << "a document that does not change was sent on and on";
    const size_t steady = sent;
    bridge.publishLevels();
    EXPECT_EQ(sent, steady);
    // A new sender adds an entry to the document, which makes it differ from the last one sent.
    addSender("More", 1);
    applyQueue();
    bridge.publishLevels();
    EXPECT_EQ(sent, steady + 1) << "a change is sent at once";
    for (int i = 0; i < 60; ++i)
        bridge.publishLevels();
    bridge.uiReady();
    bridge.publishLevels();
    EXPECT_GE(sent, steady + 2) << "a page that has just loaded gets the levels";
}

TEST_F(Bridge, TheMetersTimerRestsWhileNothingCanMoveAMeterAndEveryRouteOrNewSourceWakesIt)
{
    // Queued wakes from the engine's threads need an event loop to arrive.
    int argc = 1;
    char name[] = "bridge-test";
    char* argv[] = {name, nullptr};
    // The application object keeps references to argc and argv, so both are declared before it and
    // outlive it.
    QCoreApplication app(argc, argv);
    addSender("Out", 2);
    discover({kSourceName});
    applyQueue();
    // Plays the part of the timer by calling publishLevels() at its pace. No event loop runs here,
    // so the real timer never fires; its active flag still shows whether publishLevels() let it
    // rest.
    const auto looksFor = [&](std::chrono::milliseconds span) {
        for (auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
            bridge.publishLevels();
            std::this_thread::sleep_for(std::chrono::milliseconds(QMLWrapper::kLevelsIntervalMs));
        }
    };
    EXPECT_FALSE(bridge.levelsTimerActive()) << "no page yet";
    bridge.uiReady();
    EXPECT_TRUE(bridge.levelsTimerActive());
    // 2500 ms is longer than the roughly two seconds held peaks need to fall, so the meters have
    // come to rest by the end.
    looksFor(2500ms);
    EXPECT_FALSE(bridge.levelsTimerActive()) << "nothing routed, every sender silent: the timer should rest";

    // A route wakes it at once, also while its command still waits in the engine's queue, and
    // it runs while anything is routed, however still.
    bridge.connectionAdded(kSource, 0, "Out", 0);
    EXPECT_TRUE(bridge.levelsTimerActive());
    // The route is not applied yet, so the engine's model still shows nothing routed. The timer
    // must stay awake for the waiting command too.
    looksFor(300ms);
    EXPECT_TRUE(bridge.levelsTimerActive()) << "rested again before the route was applied";
    applyQueue();
    looksFor(2500ms);
    EXPECT_TRUE(bridge.levelsTimerActive()) << "a routed source may sound at any moment";
    // With the only route gone the timer may rest again, but not at once: the meters get the same
    // time to fall as before.
    bridge.connectionRemoved(kSource, 0, "Out", 0);
    applyQueue();
    looksFor(2500ms);
    EXPECT_FALSE(bridge.levelsTimerActive());

    // The engine's reports come on its own threads: a source that appears, a file's senders.
    const std::function<void()> reports[] = {
        [&] { bridge.addSourceToUI("NEW (Source)", 2); },
        [&] { bridge.updateSourceChannelsInUI(kSourceName, 4); },
        [&] {
            std::unordered_map<std::string, std::vector<ChannelMapping>> mappings;
            std::unordered_map<std::string, std::string> video;
            bridge.sendersInitialized(mappings, video);
        },
    };
    for (size_t i = 0; i < std::size(reports); ++i) {
        SCOPED_TRACE("report " + std::to_string(i));
        // Runs the report on another thread and waits for it to finish. The wake is then queued
        // for this thread and arrives when processEvents() is called below.
        std::thread(reports[i]).join();
        EXPECT_TRUE(eventually([&] {
            QCoreApplication::processEvents();
            return bridge.levelsTimerActive();
        }, 1000ms));
        looksFor(2500ms);
        EXPECT_FALSE(bridge.levelsTimerActive());
    }
}

TEST_F(Bridge, NoticesWaitForThePageAndSaveResultsSayWhatHappened)
{
    std::vector<std::string> notices;
    std::vector<std::string> results;
    QObject::connect(&bridge, &QMLWrapper::notice, [&](QString t) { notices.push_back(t.toStdString()); });
    QObject::connect(&bridge, &QMLWrapper::saveResult, [&](QString t) { results.push_back(t.toStdString()); });
    // Told before any page is ready (as at the start): held, then sent to the first one.
    bridge.noticeInUI("Cannot read \"<b>x</b>\"");
    EXPECT_TRUE(notices.empty());
    // Called for its uiReady(), which stands for the first page being ready; the returned
    // documents are not used.
    cachedState();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], R"j({"message":"Cannot read \"<b>x</b>\""})j");
    cachedState();
    EXPECT_EQ(notices.size(), 1u) << "sent once";

    addSender("Out", 1);
    // The temporary stream is closed at the end of this statement, so a plain file stands where
    // the path below needs a folder and the save cannot succeed, whatever rights the test runs
    // with.
    std::ofstream(dir.path() + "/plain") << "a file where a folder should be";
    engine().session().setConfigFilePath(dir.path() + "/plain/routing.vltrnc");
    newLines.take();
    bridge.saveFileButtonPressed();
    EXPECT_FALSE(NewLines::has(newLines.take(), "info: Saved to")) << "a failed save is no save";
    ASSERT_EQ(results.size(), 1u);
    const QJsonObject failed = QJsonDocument::fromJson(QByteArray::fromStdString(results[0])).object();
    EXPECT_EQ(failed.value("kind").toString(), "save");
    // The default is true, so a document without "ok" fails here instead of passing as a failed
    // save. In the good case below the default is false for the same reason.
    EXPECT_FALSE(failed.value("ok").toBool(true));
    // Only the beginning is compared, because what follows the colon is the reason for the failure
    // and may differ between systems.
    EXPECT_TRUE(failed.value("message").toString().startsWith(
        QString::fromStdString("Cannot save to " + dir.path() + "/plain/routing.vltrnc: ")));
    // The path is set anew and the same button is pressed again: an earlier failure must not keep
    // a later save from working or from being reported.
    engine().session().setConfigFilePath(dir.path() + "/good.vltrnc");
    bridge.saveFileButtonPressed();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromStdString(results[1])).object().value("ok").toBool());
}
