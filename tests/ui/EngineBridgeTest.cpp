// The bridge and the page interface over a real engine (clocked by the test): the routing
// documents a page is sent, each request's result, the levels timer and the notices.
#include "EngineBridge.h"
#include "RoutingPage.h"
#include "ThreadWake.h"

#include "controller/RoutingRules.h"
#include "controller/RoutingService.h"
#include "controller/RoutingState.h"
#include "support/CapturedLog.h"
#include "support/Eventually.h"
#include "support/RuntimeDir.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The log lines written since the last call, from the process's captured log.
class NewLines {
public:
    // Keeps a position in the log rather than a copy of it. The position starts at 0, so the first
    // take() also returns what was logged before this object existed; a test that wants just the
    // lines of one call takes once beforehand and drops the result.
    explicit NewLines(CapturedLog& log) : log_(log) {}
    std::vector<std::string> take()
    {
        // One snapshot serves both the loop and the new position, so a line logged meanwhile is
        // left for the next take() instead of being skipped.
        const auto lines = log_.lines();
        std::vector<std::string> fresh;
        // Indexed by QtMsgType, so the order is that of Qt's enum: debug 0, warning 1, critical 2,
        // fatal 3, info 4. Putting info where its severity suggests would mislabel every line
        // after it.
        static const char* const kinds[] = {"debug", "warning", "critical", "fatal", "info"};
        for (size_t i = seen_; i < lines.size(); ++i)
            fresh.push_back(std::string(kinds[lines[i].first]) + ": " + lines[i].second);
        seen_ = lines.size();
        return fresh;
    }
    // A plain substring search over lines in the form take() gives, so a caller can include the
    // kind, as in "info: Saved to".
    static bool has(const std::vector<std::string>& lines, const std::string& part)
    {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }

private:
    // Held by reference: the captured log has to outlive this object, which is why the fixture
    // declares the log first.
    CapturedLog& log_;
    size_t seen_ = 0;
};

// A text that is not a JSON object gives an empty object and raises no error, so a slip in an
// expected literal shows up as a mismatch. A bare array cannot be parsed here; tests that need one
// wrap it in an object.
QJsonObject parsed(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// What one page is sent, and the routing it would draw from it: the documents applied in order.
class PageView {
public:
    // The connection captures this and has no context object to end it, so the view must stay at
    // its address, and the page must send nothing once the view is gone. The slot runs directly
    // inside the page's send, so the documents can be counted right after the call that caused
    // them.
    explicit PageView(RoutingPage& page)
    {
        QObject::connect(&page, &RoutingPage::routingUpdated, [this](const QString& text) {
            documents.push_back(parsed(text));
            apply(documents.back());
        });
    }
    // Works as a page would: a whole document clears what is held and then goes through the same
    // steps as a change, so its entries fill the empty view.
    void apply(const QJsonObject& document)
    {
        if (document.value("whole").toBool()) {
            senders = {};
            sources = {};
        }
        // Removals come before insertions, so a name that appears in both lists of one document
        // ends up present.
        for (const QJsonValue& name : document.value("sendersRemoved").toArray())
            senders.remove(name.toString());
        const QJsonObject changed = document.value("senders").toObject();
        // A sender is replaced as one object, not merged field by field. A change document
        // therefore has to carry every field of a sender that moved, or comparing the view with
        // wholeNow() fails.
        for (auto it = changed.begin(); it != changed.end(); ++it)
            senders.insert(it.key(), it.value());
        for (const QJsonValue& name : document.value("sourcesRemoved").toArray())
            sources.remove(name.toString());
        const QJsonObject found = document.value("sources").toObject();
        for (auto it = found.begin(); it != found.end(); ++it)
            sources.insert(it.key(), it.value());
        // Taken last, once the content is applied, so the number describes what the view now
        // holds.
        revision = document.value("revision").toInteger();
    }
    // Gives an empty object before the first document, so a test that reads a field then fails on
    // its value instead of reading past the vector.
    QJsonObject last() const { return documents.empty() ? QJsonObject() : documents.back(); }

    // Each document as it came, in order of arrival. The tests count them to show that one change
    // is sent once.
    std::vector<QJsonObject> documents;
    QJsonObject senders;
    QJsonObject sources;
    // -1 until a document arrives, below any revision of the state.
    qint64 revision = -1;
};

// The whole routing document of the state in force now.
QJsonObject wholeNow(EngineBridge& bridge)
{
    // With no earlier snapshot to compare against, the document holds everything. It is built
    // straight from the state and not from what a page was sent, which makes it an independent
    // check on a PageView that has gone through many changes.
    return RoutingPage::document(nullptr, *bridge.state().snapshot());
}

// Runs the bridge over an engine without a clock: a request is accepted into the queue at once but
// takes effect when a test runs the queue. This lets a test look at the page between the answer
// and the change. The members' order matters, since they are built from top to bottom and
// destroyed in reverse.
class Bridge : public ::testing::Test {
protected:
    Bridge() { engine().blocks().setFormat(48000, 512); }

    RoutingEngine& engine() { return bridge.controller(); }
    RoutingService& routing() { return bridge.routing(); }
    // The commands queued so far take effect, as at the next block, and the GUI thread hears of
    // the new revision.
    void applyQueue()
    {
        // The order is needed: running the queue makes the new revision and posts word of it, and
        // the event loop then delivers that post to the bridge and its pages. The other way round,
        // the page would be one change behind.
        engine().processQueue();
        QCoreApplication::processEvents();
    }
    void addSender(const std::string& name, int channels)
    {
        // applied() tells that the request was accepted; the sender exists after applyQueue(). A
        // failed ASSERT here leaves just this helper, so the test goes on, already marked as
        // failed.
        ASSERT_TRUE(routing().addSender(name, channels).applied());
        applyQueue();
    }
    // A source found on the network.
    void discover(const std::set<std::string>& sources)
    {
        // The set is the full list of sources and not an addition to it: a later call with an
        // empty set takes every source away again.
        engine().commands().sourceListChanged(sources);
        applyQueue();
    }

    // The posts of the state's listener need an event loop to arrive.
    int argc = 1;
    char name[12] = "bridge-test";
    char* argv[2] = {name, nullptr};
    // Built before the bridge and destroyed after it, so posted events have an application for as
    // long as the bridge lives.
    QCoreApplication app {argc, argv};
    RuntimeDir dir;
    CapturedLog log;
    NewLines newLines {log};
    // Declared last, so it is destroyed first, while the application and the log are still there.
    EngineBridge bridge {RoutingEngine::Clock::None};
};

// The same text in two types: the page's calls take a QString, the engine's and the service's a
// std::string. The two must stay equal, because tests discover the source by one and look for it
// by the other.
const QString kSource = QStringLiteral("STUDIO (Mic)");
const std::string kSourceName = "STUDIO (Mic)";

}  // namespace

TEST(BridgeVersion, TheNdiLibraryVersionIsTheLastWordOfTheLibrarysText)
{
    // The version is what follows the last space. With no space it is the whole text, as for
    // "5.6.1"; in "runtime 1.0.0 " nothing follows the last space, so no version is found,
    // although a number stands before it.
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
        EXPECT_EQ(EngineBridge::versionFromText(QString::fromUtf8(c.text)).toStdString(), c.version);
    }
}

TEST_F(Bridge, AReadyPageGetsTheWholeRoutingThenOnlyWhatMovedEachAtItsRevision)
{
    addSender("Out", 2);
    addSender("Desk", 1);
    discover({kSourceName});
    // The page is made after the senders and the source exist, so its first document has to come
    // from the state as it stands and not from changes the page has seen.
    RoutingPage page(bridge);
    PageView view(page);
    EXPECT_TRUE(view.documents.empty()) << "nothing before the page is ready";
    page.uiReady();
    ASSERT_EQ(view.documents.size(), 1u);
    const QJsonObject whole = view.last();
    EXPECT_TRUE(whole.value("whole").toBool());
    EXPECT_EQ(whole.value("revision").toInteger(), qint64(bridge.state().revision()));
    // One silent channel, used twice below because "Out" has two. It has no "source" or "channel"
    // key at all, which is how a page tells a silent channel from a routed one.
    const QString silent = R"({"inputs":[],"faderDb":0,"muted":false,"label":"","shownLabel":""})";
    EXPECT_EQ(whole.value("senders").toObject().value("Out").toObject(),
              parsed(R"({"channels":[)" + silent + "," + silent + R"(],"delayMs":0,"failure":"","lock":null,"monitor":false,"video":""})"));
    EXPECT_TRUE(whole.value("listen").isNull());
    // The -1 also proves that the key is present, since toInt() gives 0 for a missing one.
    EXPECT_EQ(whole.value("sources").toObject().value(kSource).toInt(), -1) << "known, its channels not yet";

    // A link is answered at once with the revision it will hold from; it is drawn only then.
    const QJsonObject result = page.link(kSource, 1, "Out", 1);
    ASSERT_TRUE(result.value("ok").toBool()) << QJsonDocument(result).toJson().toStdString();
    // The answer names a revision still ahead of the view. A page can hold its request as pending
    // until a document of at least that revision arrives.
    EXPECT_GT(result.value("revision").toInteger(), view.revision);
    EXPECT_EQ(view.documents.size(), 1u) << "nothing is in force before the engine applied it";
    applyQueue();
    ASSERT_EQ(view.documents.size(), 2u);
    const QJsonObject change = view.last();
    EXPECT_FALSE(change.value("whole").toBool());
    // At least, not equal: one document can cover later commands too, so a page must not wait for
    // the exact number.
    EXPECT_GE(change.value("revision").toInteger(), result.value("revision").toInteger());
    EXPECT_EQ(change.value("senders").toObject().keys(), QStringList {"Out"}) << "only the sender that moved";
    // The delimiter j is needed because the source's name contains a bracket followed by a quote,
    // which would end a plain raw string. The array is wrapped under "c" because parsed() returns
    // objects.
    EXPECT_EQ(change.value("senders").toObject().value("Out").toObject().value("channels"),
              parsed(R"j({"c":[)j" + silent + R"j(,{"channel":1,"source":"STUDIO (Mic)",
                  "inputs":[{"source":"STUDIO (Mic)","channel":1,"gainDb":0,"inverted":false}],
                  "faderDb":0,"muted":false,"label":"","shownLabel":""}]})j").value("c"));
    EXPECT_TRUE(change.value("sources").toObject().isEmpty());

    // Whatever asked (here the service directly, as another front end does), each change comes
    // as what moved, and the page's view stays the state's.
    ASSERT_TRUE(routing().setVideo("Desk", kSourceName).applied());
    // A negative delay is a valid value and has to come through the document with its sign; -250
    // is read back below.
    ASSERT_TRUE(routing().setDelay("Desk", -250).applied());
    applyQueue();
    EXPECT_EQ(view.last().value("senders").toObject().keys(), QStringList {"Desk"});
    ASSERT_TRUE(routing().removeSender("Out").applied());
    // Takes the source off the list while "Desk" still has its video from it. The removal concerns
    // the list of sources and not the routes, so the link is still expected below.
    engine().commands().sourceListChanged({});
    applyQueue();
    EXPECT_EQ(view.last().value("sendersRemoved").toArray(), QJsonArray {"Out"});
    EXPECT_EQ(view.last().value("sourcesRemoved").toArray(), QJsonArray {kSource});
    const QJsonObject now = wholeNow(bridge);
    // The view was built from one whole document and the changes after it, so equality here shows
    // that no change left anything out.
    EXPECT_EQ(view.senders, now.value("senders").toObject());
    EXPECT_EQ(view.sources, now.value("sources").toObject());
    EXPECT_EQ(view.senders.value("Desk").toObject().value("video").toString(), kSource);
    EXPECT_EQ(view.senders.value("Desk").toObject().value("delayMs").toInt(), -250);

    // A page loaded again starts from the whole routing.
    page.uiReady();
    EXPECT_TRUE(view.last().value("whole").toBool());
}

// The mixer's calls of the page, each drawn once in force: a sum and its gains, a fader and a
// mute, labels (a source's shown where it feeds, and moving only the senders it feeds), and the
// listen that every document carries.
TEST_F(Bridge, ThePagesMixerCallsAreDrawnOnceInForceAndASourcesLabelMovesWhatItFeeds)
{
    addSender("Out", 2);
    addSender("Desk", 1);
    discover({kSourceName});
    RoutingPage page(bridge);
    PageView view(page);
    page.uiReady();
    // Returns an AssertionResult so that a refusal prints the full answer, with its reason,
    // instead of just "false".
    const auto ok = [](const QJsonObject& result) {
        return result.value("ok").toBool() ? ::testing::AssertionSuccess()
                                           : ::testing::AssertionFailure() << QJsonDocument(result).toJson().toStdString();
    };
    // None of these is in force until applyQueue(), yet each builds on the ones before: the gain
    // of source channel 1 is accepted although its input is still in the queue. Requests are
    // therefore judged against the routing as it will be after the queued commands.
    ASSERT_TRUE(ok(page.link(kSource, 0, "Out", 0)));
    ASSERT_TRUE(ok(page.addInput(kSource, 1, "Out", 0)));
    // Comes back as -6 in the document, while the fader's 3.5 stays 3.5: a gain is rounded, but
    // not to whole decibels.
    ASSERT_TRUE(ok(page.setGain("Out", 0, kSource, 1, QJsonValue(-6.04))));
    ASSERT_TRUE(ok(page.setPolarity("Out", 0, kSource, 1, true)));
    // A gain is a number or the word "off". The input stays in the sum with its gain shown as
    // "off", so turning it off is not the same as unlinking it.
    ASSERT_TRUE(ok(page.setGain("Out", 0, kSource, 0, QJsonValue("off"))));
    ASSERT_TRUE(ok(page.setFader("Out", 0, QJsonValue(3.5))));
    ASSERT_TRUE(ok(page.setMute("Out", 0, true)));
    ASSERT_TRUE(ok(page.setSenderChannelLabel("Out", 1, "Spare")));
    applyQueue();
    QJsonObject out = view.senders.value("Out").toObject();
    // The whole channel is compared, so a field that changes by mistake is caught too. "source"
    // and "channel" repeat the first input, here source channel 0, even though that input is off.
    EXPECT_EQ(out.value("channels").toArray().at(0).toObject(), parsed(R"j({"source":"STUDIO (Mic)","channel":0,
        "inputs":[{"source":"STUDIO (Mic)","channel":0,"gainDb":"off","inverted":false},
                  {"source":"STUDIO (Mic)","channel":1,"gainDb":-6,"inverted":true}],
        "faderDb":3.5,"muted":true,"label":"","shownLabel":""})j"));
    EXPECT_EQ(out.value("channels").toArray().at(1).toObject().value("shownLabel").toString(), "Spare");

    // A source's label: the source and only the sender it feeds are sent again, and the channel
    // without a label of its own shows it. Markup is a label like any other.
    const size_t before = view.documents.size();
    // Channel 0 of the source feeds channel 0 of "Out" and nothing of "Desk". So "Out" has to be
    // sent again, although none of its own settings changed, and "Desk" must stay out of the
    // document.
    ASSERT_TRUE(ok(page.setSourceChannelLabel(kSource, 0, "<b>Vox</b>")));
    applyQueue();
    ASSERT_EQ(view.documents.size(), before + 1);
    const QJsonObject relabelled = view.last();
    EXPECT_EQ(relabelled.value("senders").toObject().keys(), QStringList {"Out"});
    EXPECT_EQ(relabelled.value("sourceLabels").toObject().value(kSource).toArray().at(0).toString(), "<b>Vox</b>");
    out = view.senders.value("Out").toObject();
    EXPECT_EQ(out.value("channels").toArray().at(0).toObject().value("shownLabel").toString(), "<b>Vox</b>");
    EXPECT_EQ(out.value("channels").toArray().at(0).toObject().value("label").toString(), "");

    // What is no gain is refused by the page; what is out of range, by the rules; a label past
    // its length and a listen without a sound card likewise, none of it changing anything.
    const uint64_t revision = bridge.state().revision();
    // Each entry holds an answer and not a call: the requests run in the order written as the
    // array is initialised, and the loop afterwards just checks them.
    const struct {
        const char* what;
        QJsonObject result;
        const char* refusal;
    } refused[] = {
        {"a gain that is a word", page.setGain("Out", 0, kSource, 0, QJsonValue("loud")), "invalid"},
        {"a gain that is no number", page.setFader("Out", 0, QJsonValue(QJsonValue::Null)), "invalid"},
        {"a gain above the range", page.setGain("Out", 0, kSource, 0, QJsonValue(12.5)), "invalid"},
        {"an input that does not feed it", page.setPolarity("Desk", 0, kSource, 0, true), "notFound"},
        {"an input summed twice", page.addInput(kSource, 1, "Out", 0), "conflict"},
        {"a label too long", page.setSenderChannelLabel("Out", 0, QString(RoutingRules::kMaxLabelLength + 1, 'x')),
         "invalid"},
        {"a listen of no kind", page.listen("video", "Out", 0), "invalid"},
        {"a listen without a sound card", page.listen("sender", "Out", 0), "failed"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        // The default is true on purpose: an answer without an "ok" field would otherwise pass for
        // a refusal. The same form is used wherever a refusal is expected.
        EXPECT_FALSE(c.result.value("ok").toBool(true));
        EXPECT_EQ(c.result.value("refusal").toString(), c.refusal);
        EXPECT_FALSE(c.result.value("reason").toString().isEmpty());
    }
    // Without running the queue, a command wrongly queued by a refused request would not show in
    // the revision.
    applyQueue();
    EXPECT_EQ(bridge.state().revision(), revision);
    EXPECT_TRUE(view.last().value("listen").isNull());
    EXPECT_EQ(view.senders, wholeNow(bridge).value("senders").toObject());
}

// One crosspoint of the page's change call, as the page sends it.
static QJsonObject crosspoint(const QString& source, double sourceChannel, const QString& sender, double senderChannel)
{
    // The channels are doubles, as JSON numbers are, so a test can also send one such as 0.5 that
    // the page must refuse.
    return {{"sourceName", source}, {"sourceChannel", sourceChannel}, {"senderName", sender},
            {"senderChannel", senderChannel}};
}

TEST_F(Bridge, AChangeOfThePageIsOneBatchInForceAtOneRevision)
{
    addSender("Out", 4);
    discover({kSourceName});
    RoutingPage page(bridge);
    PageView view(page);
    page.uiReady();
    // The route that the batch below takes off again; it has to be in force first so that the
    // batch has something to remove.
    ASSERT_TRUE(page.link(kSource, 3, "Out", 3).value("ok").toBool());
    applyQueue();
    const size_t before = view.documents.size();
    // A diagonal of three, and the route it replaces taken off, in one call.
    const QJsonObject result = page.change({crosspoint(kSource, 3, "Out", 3)},
                                           {crosspoint(kSource, 0, "Out", 0), crosspoint(kSource, 1, "Out", 1),
                                            crosspoint(kSource, 2, "Out", 2)});
    ASSERT_TRUE(result.value("ok").toBool()) << QJsonDocument(result).toJson().toStdString();
    applyQueue();
    ASSERT_EQ(view.documents.size(), before + 1) << "one document for the whole change";
    EXPECT_GE(view.revision, result.value("revision").toInteger());
    // Each channel's first input, as the page reads a route; the last channel is silent.
    QJsonArray routes;
    for (const QJsonValue& channel : view.senders.value("Out").toObject().value("channels").toArray()) {
        const QJsonObject c = channel.toObject();
        // The missing "source" key marks the silent channel, which becomes null. After the batch
        // this gives source channels 0, 1, 2 and then null.
        routes.append(c.contains("source") ? QJsonObject {{"source", c.value("source")}, {"channel", c.value("channel")}}
                                           : QJsonValue(QJsonValue::Null));
    }
    EXPECT_EQ(QJsonValue(routes), parsed(R"j({"c":[{"channel":0,"source":"STUDIO (Mic)"},{"channel":1,"source":"STUDIO (Mic)"},
                                      {"channel":2,"source":"STUDIO (Mic)"},null]})j").value("c"));

    // With "add" a block sums: two source channels onto one sender channel, one replacing.
    QJsonObject summed = crosspoint(kSource, 3, "Out", 0);
    summed.insert("add", true);
    // The order of the entries matters. The first has no "add", so source channel 2 replaces
    // channel 0, which the diagonal put there; the second then adds channel 3. The result is two
    // inputs, 2 and 3, and not three.
    ASSERT_TRUE(page.change({}, {crosspoint(kSource, 2, "Out", 0), summed}).value("ok").toBool());
    applyQueue();
    const QJsonArray inputs =
        view.senders.value("Out").toObject().value("channels").toArray().at(0).toObject().value("inputs").toArray();
    ASSERT_EQ(inputs.size(), 2);
    EXPECT_EQ(inputs.at(0).toObject().value("channel").toInt(), 2) << "the first replaced what fed it";
    EXPECT_EQ(inputs.at(1).toObject().value("channel").toInt(), 3);
    // JSON's 1 is a number and not a boolean, and it is refused instead of being read as true.
    QJsonObject notABool = crosspoint(kSource, 1, "Out", 0);
    notABool.insert("add", 1);
    EXPECT_FALSE(page.change({}, {notABool}).value("ok").toBool(true)) << "add is true or false";
}

TEST_F(Bridge, ARefusedRequestOfThePageChangesNothingAndSaysWhy)
{
    addSender("Out", 2);
    discover({kSourceName});
    RoutingPage page(bridge);
    PageView view(page);
    page.uiReady();
    // The name under which the application's own sender would appear as a source. Taken from the
    // same function the program uses, so the test does not depend on how that name is composed.
    const std::string ownSender = localSourceName("Out");
    const QString own = QString::fromStdString(ownSender);
    // Here each request is a function and runs inside the loop, under its own trace. "Out" has
    // channels 0 and 1, so 2 is the first that does not exist. In the change that mixes a bad
    // removal with a valid addition the whole batch must be refused, which the unchanged revision
    // at the end confirms.
    const struct {
        const char* what;
        std::function<QJsonObject()> request;
        const char* refusal;
        // Part of the reason's text, so the wording around it can change without breaking the
        // test.
        const char* reasonHas;
    } cases[] = {
        {"a source that is one of the application's own senders", [&] { return page.link(own, 0, "Out", 0); },
         "conflict", "own senders"},
        {"a sender channel out of range", [&] { return page.link(kSource, 0, "Out", 2); }, "notFound", "no channel"},
        {"a sender that is not there", [&] { return page.link(kSource, 0, "Gone", 0); }, "notFound", "no sender"},
        {"an unlink of what does not feed it", [&] { return page.unlink(kSource, 0, "Out", 0); }, "notFound", ""},
        {"an unlink that names no source channel", [&] { return page.unlink(kSource, -1, "Out", 0); }, "invalid", ""},
        {"video from an own sender", [&] { return page.linkVideo(own, "Out"); }, "conflict", ""},
        {"a video removal that names no source", [&] { return page.unlinkVideo("", "Out"); }, "invalid", ""},
        {"a delay beyond the limit",
         [&] { return page.setDelay("Out", RoutingRules::kMaxDelayMs + 1); }, "invalid", ""},
        {"a sender name in use", [&] { return page.addSender("Out", 1); }, "conflict", "in use"},
        {"too many channels",
         [&] { return page.addSender("Big", RoutingRules::kMaxSenderChannels + 1); }, "invalid", ""},
        {"a removal of a sender that is not there", [&] { return page.removeSender("Gone"); }, "notFound", ""},
        {"a file dialog where there is none", [&] { return page.load(); }, "invalid", ""},
        {"a change with nothing in it", [&] { return page.change({}, {}); }, "invalid", "empty"},
        {"a change whose entry names no source",
         [&] { return page.change({}, {QJsonObject {{"senderName", "Out"}, {"sourceChannel", 0}, {"senderChannel", 0}}}); },
         "invalid", ""},
        {"a change with a channel that is not a whole number",
         [&] { return page.change({}, {crosspoint(kSource, 0.5, "Out", 0)}); }, "invalid", ""},
        {"a change that removes what does not feed it, with a valid addition",
         [&] { return page.change({crosspoint(kSource, 0, "Out", 0)}, {crosspoint(kSource, 0, "Out", 1)}); },
         "notFound", ""},
        {"a change over the batch's size",
         [&] { return page.change({}, QJsonArray::fromVariantList(QVariantList(RoutingPage::kMaxBatch + 1,
                                      crosspoint(kSource, 0, "Out", 0).toVariantMap()))); },
         "invalid", "at most"},
    };
    const uint64_t before = bridge.state().revision();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QJsonObject result = c.request();
        EXPECT_FALSE(result.value("ok").toBool(true));
        EXPECT_EQ(result.value("refusal").toString().toStdString(), c.refusal);
        EXPECT_FALSE(result.value("reason").toString().isEmpty());
        EXPECT_TRUE(result.value("reason").toString().contains(QString::fromLatin1(c.reasonHas)))
            << result.value("reason").toString().toStdString();
        // A revision would make the page wait for a change that is not coming.
        EXPECT_FALSE(result.contains("revision"));
    }
    applyQueue();
    EXPECT_EQ(bridge.state().revision(), before) << "a refusal queues nothing";
    // The one document is the answer to uiReady().
    EXPECT_EQ(view.documents.size(), 1u) << "and the page is sent nothing";
}

TEST_F(Bridge, EveryPageFollowsTheOneStateWhateverChangedItAndABurstIsOneDocumentOfTheLatest)
{
    addSender("Out", 4);
    discover({kSourceName});
    RoutingPage window(bridge);
    RoutingPage browser(bridge);
    PageView windowView(window);
    PageView browserView(browser);
    window.uiReady();
    // The browser's page comes later, after a change: it starts from the routing as it is then.
    ASSERT_TRUE(window.link(kSource, 0, "Out", 0).value("ok").toBool());
    applyQueue();
    browser.uiReady();
    // The late page got one whole document and the first page a whole one plus a change; both must
    // lead to the same senders.
    EXPECT_EQ(browserView.senders, windowView.senders);

    // Several revisions before the GUI thread looks: one document each page, of the latest.
    for (int channel = 1; channel < 4; ++channel)
        ASSERT_TRUE(browser.link(kSource, channel, "Out", channel).value("ok").toBool());
    ASSERT_TRUE(window.unlink(kSource, 0, "Out", 0).value("ok").toBool());
    // Counted after the four requests and before the queue runs, so the difference covers exactly
    // what the burst sends.
    const size_t windowBefore = windowView.documents.size();
    const size_t browserBefore = browserView.documents.size();
    // All four commands are applied before the event loop gets a turn. Word of the state may have
    // been posted more than once by then, but each page must be sent a single change from the
    // revision it last had to the latest.
    engine().processQueue();
    QCoreApplication::processEvents();
    EXPECT_EQ(windowView.documents.size(), windowBefore + 1);
    EXPECT_EQ(browserView.documents.size(), browserBefore + 1);
    EXPECT_EQ(windowView.revision, qint64(bridge.state().revision()));
    EXPECT_EQ(windowView.last(), browserView.last()) << "the same change, whichever page asked";
    EXPECT_EQ(windowView.senders, wholeNow(bridge).value("senders").toObject());
}

TEST_F(Bridge, ChangesOnTheirOwnThreadsReachThePageWholeAndInOrderAndItsViewEndsAsTheState)
{
    addSender("Out", 2);
    discover({kSourceName});
    RoutingPage page(bridge);
    PageView view(page);
    page.uiReady();
    // Set after the other thread has finished; the release here and the acquire in the loop pair
    // up.
    std::atomic<bool> stop {false};
    // As the clock thread applies the commands and the housekeeping thread publishes the state.
    std::thread clock([&] {
        while (!stop.load(std::memory_order_acquire)) {
            // While this thread runs, it alone processes the queue. The test body just makes
            // requests and handles events until it has joined it.
            engine().processQueue();
            std::this_thread::sleep_for(1ms);
        }
    });
    // Another front end, on its own thread.
    std::thread other([&] {
        // The answers are not looked at: what counts is that these commands mix with the page's in
        // the same queue.
        for (int i = 0; i < 200; ++i)
            routing().setDelay("Out", i);
    });
    qint64 revisions = -1;
    bool ordered = true;
    // Alternates between sender channels 0 and 1. Whether a single link or unlink is in force at a
    // given moment depends on timing, so nothing is asserted about it inside the loop.
    for (int i = 0; i < 400; ++i) {
        page.link(kSource, 0, "Out", i % 2);
        page.unlink(kSource, 0, "Out", i % 2);
        QCoreApplication::processEvents();
        // Compared after each turn of the event loop. Equal is allowed, because a turn can pass
        // without a new document; a smaller number would mean that the page went back to an older
        // state.
        ordered = ordered && view.revision >= revisions;
        revisions = view.revision;
    }
    // The order of shutdown matters: first the thread that makes requests ends, then the one that
    // applies them, and then applyQueue() takes what is left in the queue from this thread. Only
    // after that can the view be compared with the state.
    other.join();
    stop.store(true, std::memory_order_release);
    clock.join();
    applyQueue();
    EXPECT_TRUE(ordered) << "a document older than one already sent";
    // More than the first whole document and one change, so the checks on order had something to
    // work on.
    EXPECT_GT(view.documents.size(), 2u);
    EXPECT_EQ(view.revision, qint64(bridge.state().revision()));
    EXPECT_EQ(view.senders, wholeNow(bridge).value("senders").toObject());
}

TEST_F(Bridge, OneLevelsDocumentCarriesEverySendersChannelsAndNoSourceThatIsNotReceived)
{
    addSender("Out", 2);
    // A sender without channels must still appear, with an empty list, so that a page finds an
    // entry for every sender.
    addSender("None", 0);
    discover({kSourceName});
    applyQueue();
    std::vector<std::string> documents;
    QObject::connect(&bridge, &EngineBridge::levelsUpdated, [&](QString t) { documents.push_back(t.toStdString()); });
    bridge.publishLevels();
    // Nothing sent yet: the senders' channels at the floor; the source is known but not received.
    ASSERT_EQ(documents.size(), 1u);
    // Compared as text, so the order of the keys counts: "None" comes before "Out" although it was
    // added later. -120 is the floor, once for each of the two channels of "Out".
    EXPECT_EQ(documents[0], R"({"senders":{"None":[],"Out":[-120,-120]},"sources":{}})");
}

TEST_F(Bridge, ASteadyLevelsDocumentStopsOnceHeldPeaksHaveFallenAndAChangeOrANewPageSendsAgain)
{
    addSender("Out", 2);
    applyQueue();
    size_t sent = 0;
    QObject::connect(&bridge, &EngineBridge::levelsUpdated, [&](QString) { ++sent; });
    // The timer's pace for three seconds: the same document every time.
    for (int i = 0; i < 60; ++i) {
        bridge.publishLevels();
        std::this_thread::sleep_for(std::chrono::milliseconds(EngineBridge::kLevelsIntervalMs));
    }
    EXPECT_GE(sent, 30u) << "held peaks need about two seconds of documents to fall";
    EXPECT_LE(sent, 50u) << "a document that does not change was sent on and on";
    const size_t steady = sent;
    // There is no page yet, so the bridge's own timer is at rest and the count contains just the
    // test's calls. That is what allows an exact comparison here and after the next change.
    bridge.publishLevels();
    EXPECT_EQ(sent, steady);
    addSender("More", 1);
    applyQueue();
    bridge.publishLevels();
    EXPECT_EQ(sent, steady + 1) << "a change is sent at once";
    for (int i = 0; i < 60; ++i)
        bridge.publishLevels();
    // A new page has no levels yet, so uiReady() must make the next call send even though the
    // document has not changed since the last one.
    RoutingPage page(bridge);
    page.uiReady();
    bridge.publishLevels();
    // A lower bound, because the sixty calls before the page was made can have sent documents of
    // their own.
    EXPECT_GE(sent, steady + 2) << "a page that has just loaded gets the levels";
}

TEST_F(Bridge, TheMetersTimerRestsWhileNothingCanMoveAMeterAndEveryRouteOrNewSourceWakesIt)
{
    addSender("Out", 2);
    discover({kSourceName});
    // Stands in for the timer: it calls publishLevels() at the timer's pace but handles no events,
    // so the timer itself does not fire. When the timer is found stopped afterwards,
    // publishLevels() is what stopped it. The 2500 ms used below are longer than the two seconds
    // held peaks need to fall.
    const auto looksFor = [&](std::chrono::milliseconds span) {
        for (auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
            bridge.publishLevels();
            std::this_thread::sleep_for(std::chrono::milliseconds(EngineBridge::kLevelsIntervalMs));
        }
    };
    EXPECT_FALSE(bridge.levelsTimerActive()) << "no page yet";
    RoutingPage page(bridge);
    page.uiReady();
    EXPECT_TRUE(bridge.levelsTimerActive());
    looksFor(2500ms);
    EXPECT_FALSE(bridge.levelsTimerActive()) << "nothing routed, every sender silent: the timer should rest";

    // A route wakes it once in force, and it runs while anything is routed, however still.
    ASSERT_TRUE(page.link(kSource, 0, "Out", 0).value("ok").toBool());
    applyQueue();
    EXPECT_TRUE(bridge.levelsTimerActive());
    looksFor(2500ms);
    EXPECT_TRUE(bridge.levelsTimerActive()) << "a routed source may sound at any moment";
    ASSERT_TRUE(page.unlink(kSource, 0, "Out", 0).value("ok").toBool());
    applyQueue();
    looksFor(2500ms);
    EXPECT_FALSE(bridge.levelsTimerActive());

    // Whatever moves the state wakes it: a source that appears on the discovery thread, a
    // sender made by another front end on its own.
    const std::function<void()> changes[] = {
        [&] { engine().commands().sourceListChanged({kSourceName, "NEW (Source)"}); },
        [&] { routing().addSender("More", 1); },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE("change " + std::to_string(i));
        // Each step runs on a thread of its own and is joined at once. The calls come from foreign
        // threads but do not overlap, so the test shows that the wake crosses threads without
        // depending on timing.
        std::thread(changes[i]).join();
        std::thread([&] { engine().processQueue(); }).join();
        // The timer belongs to this thread, so it can start only once the event loop here has
        // handled the post.
        EXPECT_TRUE(eventually([&] {
            QCoreApplication::processEvents();
            return bridge.levelsTimerActive();
        }, 1000ms));
        // Brings the timer to rest again, so that the next change has something to wake.
        looksFor(2500ms);
        EXPECT_FALSE(bridge.levelsTimerActive());
    }
}

TEST_F(Bridge, LevelsRunForWhoeverAsksWithoutAPageUntilTheLastOneGoes)
{
    addSender("Out", 1);
    std::vector<std::string> documents;
    QObject::connect(&bridge, &EngineBridge::levelsUpdated, [&](QString t) { documents.push_back(t.toStdString()); });
    // Held by pointer so that the test can destroy it partway through and see what the bridge does
    // when an asker goes without withdrawing.
    auto events = std::make_unique<QObject>();  // as the remote interface's event clients would
    QObject other;
    bridge.wantLevels(events.get(), true);
    bridge.wantLevels(events.get(), true);  // counted once
    bridge.wantLevels(&other, true);
    EXPECT_TRUE(bridge.levelsTimerActive());
    // Here the real timer does the sending: the test does not call publishLevels(), it just lets
    // the event loop run.
    EXPECT_TRUE(eventually([&] {
        QCoreApplication::processEvents();
        return !documents.empty();
    }, 1000ms)) << "the timer's documents, with no page";
    bridge.wantLevels(&other, false);
    EXPECT_TRUE(bridge.levelsTimerActive()) << "one asker is left";
    // Takes effect at once, with no turn of the event loop in between. Having asked twice leaves
    // nothing behind either.
    events.reset();
    EXPECT_FALSE(bridge.levelsTimerActive()) << "an asker that goes is forgotten";
    // Withdrawing a second time must do no harm, such as taking a count below zero.
    bridge.wantLevels(&other, false);
    EXPECT_FALSE(bridge.levelsTimerActive());
}

TEST_F(Bridge, NoticesWaitForAPageAndSavesAndFilesSayWhatHappened)
{
    RoutingPage page(bridge);
    std::vector<std::string> notices;
    std::vector<std::string> results;
    QObject::connect(&page, &RoutingPage::notice, [&](QString t) { notices.push_back(t.toStdString()); });
    QObject::connect(&page, &RoutingPage::saveResult, [&](QString t) { results.push_back(t.toStdString()); });
    // Told before any page is ready (as at the start): held, then sent to the first one.
    bridge.noticeInUI("Cannot read \"<b>x</b>\"");
    // Connecting to the signal is not enough: a page counts as there once uiReady() has been
    // called.
    EXPECT_TRUE(notices.empty());
    page.uiReady();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], R"j({"message":"Cannot read \"<b>x</b>\""})j");
    page.uiReady();
    EXPECT_EQ(notices.size(), 1u) << "sent once";

    addSender("Out", 1);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // save is tried.
    std::ofstream(dir.path() + "/plain") << "a file where a folder should be";
    // The path runs through a plain file as if it were a folder. That fails for every user,
    // whereas a folder without write permission would not stop a privileged one.
    engine().session().setConfigFilePath(dir.path() + "/plain/routing.vltrnc");
    // Drops what was logged so far, so that the check below sees just the lines of this save.
    newLines.take();
    EXPECT_FALSE(page.save().value("ok").toBool(true));
    EXPECT_FALSE(NewLines::has(newLines.take(), "info: Saved to")) << "a failed save is no save";
    // A save reports twice: in the answer to the call and through this signal, which is what fills
    // results.
    ASSERT_EQ(results.size(), 1u);
    const QJsonObject failed = parsed(QString::fromStdString(results[0]));
    EXPECT_EQ(failed.value("kind").toString(), "save");
    EXPECT_FALSE(failed.value("ok").toBool(true));
    // The text is checked up to the colon; the cause that follows depends on the system.
    EXPECT_TRUE(failed.value("message").toString().startsWith(
        QString::fromStdString("Cannot save to " + dir.path() + "/plain/routing.vltrnc: ")));
    const std::string good = dir.path() + "/good.vltrnc";
    engine().session().setConfigFilePath(good);
    EXPECT_TRUE(page.save().value("ok").toBool());
    EXPECT_TRUE(NewLines::has(newLines.take(), "info: Saved to " + good));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(parsed(QString::fromStdString(results[1])).value("ok").toBool());

    // The window's dialogs: a cancel is no refusal to show; a file that cannot be read is.
    QString chosen;
    // A page given a chooser can open and save files; the one made without it refuses load() with
    // "invalid", as the refusal test shows. The kind of choice is ignored, so load() and saveAs()
    // get the same answer.
    RoutingPage window(bridge, [&](RoutingPage::FileChoice) { return chosen; });
    EXPECT_TRUE(window.asksForFiles());
    EXPECT_FALSE(page.asksForFiles());
    // Both calls are made before the loop starts. A cancel is answered as not ok but without a
    // reason, which is how the page knows that it has nothing to show.
    for (const QJsonObject& cancelled : {window.load(), window.saveAs()}) {
        EXPECT_FALSE(cancelled.value("ok").toBool(true));
        EXPECT_EQ(cancelled.value("reason").toString(), "");
    }
    chosen = QString::fromStdString(dir.path() + "/missing.vltrnc");
    const QJsonObject missing = window.load();
    EXPECT_FALSE(missing.value("ok").toBool(true));
    EXPECT_EQ(missing.value("refusal").toString(), "failed");
    EXPECT_FALSE(missing.value("reason").toString().isEmpty());
    chosen = QString::fromStdString(dir.path() + "/as.vltrnc");
    // Besides writing the file, this moves the session to the new path, as checked below, so
    // good.vltrnc is not written by a later save().
    EXPECT_TRUE(window.saveAs().value("ok").toBool());
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/as.vltrnc"));
    EXPECT_EQ(engine().session().configFilePath(), dir.path() + "/as.vltrnc") << "Save again goes there";
}

// A browser's page is a remote client: what it logs stays one line of its own.
TEST_F(Bridge, APagesLogLineCannotBreakIntoLinesOrEscapesOfItsOwn)
{
    RoutingPage page(bridge);
    // Holds the ways to start a new line or steer a terminal: newline, carriage return, the escape
    // character, the C1 next-line control, and the right-to-left override, which reorders the text
    // on screen.
    page.console(QStringLiteral("ok\nWARNING forged\r\x1b[2J\u0085\u202e end"));
    // Comes back empty if no such debug line was logged. That has to be ruled out first, because
    // the searches below for what must be absent would succeed on an empty line.
    const std::string line = log.first(QtDebugMsg, "page: ok");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
    EXPECT_EQ(line.find("\u202e"), std::string::npos) << line;
    EXPECT_NE(line.find("ok\\u000aWARNING forged\\u000d\\u001b[2J\\u0085\\u202e end"), std::string::npos) << line;
}

TEST(RoutingPageLimits, AreTheRulesOfTheService)
{
    // The page takes its limits from here, and a refusal comes from the rules. If the two drifted
    // apart, the page would offer values that are then refused. A misspelt key reads as 0 and so
    // fails against any limit that is not 0.
    const QJsonObject limits = RoutingPage::limits();
    EXPECT_EQ(limits.value("maxSenderChannels").toInt(), RoutingRules::kMaxSenderChannels);
    EXPECT_EQ(limits.value("maxSenderNameLength").toInt(), RoutingRules::kMaxSenderNameLength);
    EXPECT_EQ(limits.value("maxDelayMs").toInt(), RoutingRules::kMaxDelayMs);
    EXPECT_EQ(limits.value("maxSenders").toInt(), RoutingRules::kMaxSenders);
    EXPECT_EQ(limits.value("maxLabelLength").toInt(), RoutingRules::kMaxLabelLength);
    EXPECT_EQ(limits.value("gainMinDb").toDouble(), RoutingRules::kGainMinDb);
    EXPECT_EQ(limits.value("gainMaxDb").toDouble(), RoutingRules::kGainMaxDb);
}

TEST(ThreadWake, WakesFromOtherThreadsReachItsOwnThreadAndABurstIsOneCall)
{
    int argc = 1;
    char name[12] = "wake-test";
    char* argv[2] = {name, nullptr};
    QCoreApplication app {argc, argv};
    // Atomic so that the count could still be read properly if the callback ran on the wrong
    // thread, which is one of the things tested.
    std::atomic<int> calls {0};
    std::thread::id calledOn;
    // Made on this thread, after the application, because this is the thread whose event loop has
    // to run the callback.
    ThreadWake wake([&] {
        ++calls;
        calledOn = std::this_thread::get_id();
    });
    // A burst from another thread before this one looks: one call, here.
    std::thread other([&] {
        for (int i = 0; i < 100; ++i)
            wake.wake();
    });
    // Joined before any event is handled, so all 100 wakes are waiting together and must collapse
    // into one call.
    other.join();
    EXPECT_EQ(calls.load(), 0);  // nothing runs until the event loop looks
    EXPECT_TRUE(eventually([&] {
        QCoreApplication::processEvents();
        return calls.load() == 1;
    }, std::chrono::milliseconds(2000)));
    EXPECT_EQ(calledOn, std::this_thread::get_id());
    // A few more turns of the loop, so that any further call left over from the burst would show
    // before the count is checked again.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(calls.load(), 1);
    // And the next wake is heard again.
    std::thread([&] { wake.wake(); }).join();
    EXPECT_TRUE(eventually([&] {
        QCoreApplication::processEvents();
        return calls.load() == 2;
    }, std::chrono::milliseconds(2000)));
}
