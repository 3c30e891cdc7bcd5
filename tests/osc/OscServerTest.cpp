// The OSC server over a real engine (clocked by the test): real UDP datagrams from the loopback,
// what they change through the routing service, what is refused and why, who is not heard at all,
// and what subscribers are told when any door changes the routing.
#include "OscPacket.h"
#include "OscServer.h"
#include "controller/Caller.h"
#include "controller/RoutingService.h"
#include "controller/SceneBook.h"
#include "ui/EngineBridge.h"

#include "support/ChannelRoute.h"
#include "support/EventLoopWait.h"
#include "support/RuntimeDir.h"

#include <gtest/gtest.h>

#include <QNetworkDatagram>
#include <QUdpSocket>

#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// A client on its own port of one loopback address; what came back, in order.
class Client {
public:
    explicit Client(const QHostAddress& from = QHostAddress::LocalHost)
    {
        // Port 0 lets the system choose a free one, so clients alive at the same time differ at
        // least in their port. EXPECT, since a constructor cannot return early as ASSERT does.
        EXPECT_TRUE(socket.bind(from, 0)) << socket.errorString().toStdString();
    }
    void send(quint16 port, const OscMessage& message)
    {
        const std::vector<uint8_t> bytes = OscPacket::encode(message);
        // A failed ASSERT leaves only this method; the test itself goes on and then fails at its
        // wait for an answer.
        ASSERT_FALSE(bytes.empty());
        // The length is given, as a packet has zeros in the middle.
        sendRaw(port, QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())));
    }
    void sendRaw(quint16 port, const QByteArray& bytes)
    {
        socket.writeDatagram(bytes, QHostAddress::LocalHost, port);
    }
    // Reads what has come; every datagram must be OSC.
    const std::vector<OscMessage>& received()
    {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram d = socket.receiveDatagram();
            std::vector<OscMessage> messages;
            std::string error;
            EXPECT_TRUE(OscPacket::decode(reinterpret_cast<const uint8_t*>(d.data().constData()),
                                          size_t(d.data().size()), messages, error))
                << error;
            // Messages are only ever appended, so a size taken earlier stays a valid mark: what
            // lies from that index on came later. The tests use this to tell a new answer from an
            // old one.
            all.insert(all.end(), messages.begin(), messages.end());
        }
        return all;
    }
    // The first message to `address` from the `from`-th on, waited for.
    const OscMessage* waitFor(const std::string& address, size_t from = 0, int limitMs = 5000)
    {
        const OscMessage* found = nullptr;
        ::waitFor(
            [&] {
                // Read anew on each poll, since datagrams come in while the event loop runs.
                const auto& r = received();
                for (size_t i = from; i < r.size() && !found; ++i)
                    if (r[i].address == address)
                        found = &r[i];
                return found != nullptr;
            },
            limitMs);
        // Null when the time ran out. Otherwise it points into `all`, so it holds only until a
        // later read appends to the list and moves it; compare or copy the message before reading
        // on.
        return found;
    }
    QUdpSocket socket;
    std::vector<OscMessage> all;
};

// These four keep the messages below short and fix the type of each argument, which matters where
// a test sends a number as a float or an integer on purpose.
OscArgument s(const std::string& text)
{
    return OscArgument::ofString(text);
}

OscArgument i(int64_t value)
{
    return OscArgument::ofInt(value);
}

OscArgument f(double value)
{
    return OscArgument::ofFloat(value);
}

OscArgument b(bool value)
{
    return OscArgument::ofBool(value);
}

// A gain of "off" is minus infinity in dB, a factor of 0. It equals itself, so crosspoints that
// hold it can be compared with ==.
constexpr double kOff = -std::numeric_limits<double>::infinity();

class Osc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The engine has no clock here, so its queue is worked through only when processQueue is
        // called. The hook captures this fixture, so TearDown has to clear it before the fixture
        // is gone.
        gBlock = [this] { bridge.controller().processQueue(); };
        bridge.controller().blocks().setFormat(48000, 512);
        ASSERT_TRUE(bridge.routing().addSender("Out", 2).applied());
        // The source, its two channels and the sender are in force before the server starts, so
        // each test begins from the same state.
        bridge.controller().commands().sourceListChanged({"CAM (a)"});
        bridge.controller().commands().updateSourceChannelCounts("CAM (a)", 2);
        bridge.controller().processQueue();
        settings.address = QHostAddress::LocalHost;
        // A prefix of 32 bits lets in this one address only, not the rest of the loopback network.
        settings.allowed << qMakePair(QHostAddress(QHostAddress::LocalHost), 32);
        server = std::make_unique<OscServer>(bridge, settings);
        QString error;
        ASSERT_TRUE(server->listen(&error)) << error.toStdString();
    }
    void TearDown() override { gBlock = nullptr; }

    // A sender channel as the engine's own tables hold it.
    SenderChannel channelOf(const std::string& sender, size_t channel)
    {
        // The tables are read under the engine's queue mutex, and the channel is returned as a
        // copy, so a test can compare it after the lock is gone. Channels count from 0 here, from
        // 1 in the messages. An unknown sender or channel throws.
        std::lock_guard<std::mutex> lock(bridge.controller().blocks().queueMutex());
        return bridge.controller().blocks().ndiSendersData().at(sender)->channels.at(channel);
    }
    ChannelRoute mappingOf(const std::string& sender, size_t channel) { return routeOf(channelOf(sender, channel)); }
    uint64_t revision() { return bridge.state().revision(); }

    // The order of these members matters: they are built from the top and destroyed from the
    // bottom, so the server goes before the bridge it was given, and the directory outlives the
    // engine.
    RuntimeDir dir;
    EngineBridge bridge {RoutingEngine::Clock::None};
    OscSettings settings;
    std::unique_ptr<OscServer> server;
};

}  // namespace

TEST_F(Osc, RoutesGoThroughTheServiceChannelsCountingFromOneAnsweredOnceInForce)
{
    Client client;
    client.send(server->port(), {"/veltrane/connect", {s("CAM (a)"), i(2), s("Out"), i(1)}});
    const OscMessage* ok = client.waitFor("/veltrane/ok");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->arguments.at(0).text, "/veltrane/connect");
    // The second argument of an ok is a revision; the engine's state must have reached it by the
    // time the answer is here.
    EXPECT_LE(uint64_t(ok->arguments.at(1).integer), revision()) << "answered once in force";
    EXPECT_EQ(mappingOf("Out", 0).sourceName, "CAM (a)");
    // Channel 2 in the message is index 1 in the engine, and the sender's channel 1 is index 0.
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, 1);

    // A controller that sends floats only is understood; a guarded disconnect is refused unless
    // that is what feeds it.
    const size_t seen = client.received().size();
    // The float 1 is taken as channel 1. The last two arguments name the input expected there:
    // source channel 1, while channel 2 feeds it, so nothing is cut.
    client.send(server->port(), {"/veltrane/disconnect", {s("Out"), OscArgument::ofFloat(1), s("CAM (a)"), i(1)}});
    const OscMessage* refused = client.waitFor("/veltrane/error", seen);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->arguments.at(1).text, "not found") << refused->arguments.at(2).text;
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, 1);
    client.send(server->port(), {"/veltrane/disconnect", {s("Out"), OscArgument::ofFloat(1), s("CAM (a)"), i(2)}});
    // The mark from before the refusal still serves, as only an error has come since and this
    // looks for an ok.
    ASSERT_NE(client.waitFor("/veltrane/ok", seen), nullptr);
    // A channel without an input shows as source channel -1.
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, -1);
}

TEST_F(Osc, SumsGainsPolarityFadersMutesAndLabelsGoThroughTheServiceAndAreToldToSubscribers)
{
    Client subscriber;
    subscriber.send(server->port(), {"/veltrane/subscribe", {}});
    // Wait for the state first, so that the subscription stands before the first change is asked
    // for.
    ASSERT_NE(subscriber.waitFor("/veltrane/revision"), nullptr);
    Client client;
    // The requests build on each other, so their order counts: connect makes the first input, add
    // the second at -6 dB with its polarity inverted, gain turns the first off, and polarity sets
    // the second back to normal. A switch may come as a bool, as a float (0) or as an integer (1),
    // and a gain as the word "off".
    const std::vector<OscMessage> requests = {
        {"/veltrane/connect", {s("CAM (a)"), i(1), s("Out"), i(1)}},
        {"/veltrane/add", {s("CAM (a)"), i(2), s("Out"), i(1), f(-6), b(true)}},
        {"/veltrane/gain", {s("Out"), i(1), s("CAM (a)"), i(1), s("off")}},
        {"/veltrane/polarity", {s("Out"), i(1), s("CAM (a)"), i(2), f(0)}},
        {"/veltrane/fader", {s("Out"), i(1), f(-3.5)}},
        {"/veltrane/mute", {s("Out"), i(1), i(1)}},
        {"/veltrane/label/sender", {s("Out"), i(1), s("Presenter")}},
        {"/veltrane/label/source", {s("CAM (a)"), i(2), s("Lav")}},
    };
    for (const OscMessage& request : requests) {
        SCOPED_TRACE(request.address);
        // Taken before each request, so the ok of the one before cannot pass for this one's.
        const size_t seen = client.received().size();
        client.send(server->port(), request);
        const OscMessage* ok = client.waitFor("/veltrane/ok", seen, 2000);
        ASSERT_NE(ok, nullptr) << (client.received().size() > seen ? client.received().back().arguments.back().text : "");
        EXPECT_EQ(ok->arguments.at(0).text, request.address);
    }
    const SenderChannel out = channelOf("Out", 0);
    ASSERT_EQ(out.inputs.size(), 2u);
    // Both inputs are in the order they were added; the second ends with polarity false, although
    // it was added with true.
    EXPECT_EQ(out.inputs[0], (Crosspoint {"CAM (a)", 0, kOff, false}));
    EXPECT_EQ(out.inputs[1], (Crosspoint {"CAM (a)", 1, -6.0, false}));
    EXPECT_EQ(out.faderDb, -3.5);
    EXPECT_TRUE(out.muted);
    EXPECT_EQ(out.label, "Presenter");

    // The subscriber's last word on the channel and the source is what the engine holds.
    const auto last = [&](const std::string& address, const std::string& first) {
        // Runs through the whole list without stopping, so the latest match wins; null if there is
        // none.
        const OscMessage* found = nullptr;
        for (const OscMessage& m : subscriber.received())
            if (m.address == address && !m.arguments.empty() && m.arguments[0].text == first)
                found = &m;
        return found;
    };
    // The subscriber's datagrams may come later than the ok to the other client, so this polls
    // until the label is there. The size is checked first, as the label is the fifth argument.
    ASSERT_TRUE(waitFor([&] {
        const OscMessage* channel = last("/veltrane/sender/channel", "Out");
        return channel && channel->arguments.size() > 4 && channel->arguments[4].text == "Presenter";
    }));
    // Five arguments for the channel (sender, number, fader, mute, label), then four for each
    // input: source, channel, gain, polarity. Here that makes 5 + 2 * 4 = 13, and the gain that is
    // off travels as minus infinity.
    EXPECT_EQ(*last("/veltrane/sender/channel", "Out"),
              (OscMessage {"/veltrane/sender/channel", {s("Out"), i(1), f(-3.5), b(true), s("Presenter"), s("CAM (a)"), i(1),
                                                        f(kOff), b(false), s("CAM (a)"), i(2), f(-6), b(false)}}));
    // A source's message has its name, its channel count and then a label per channel, so the
    // label of channel 2 is the fourth argument.
    ASSERT_TRUE(waitFor([&] { return last("/veltrane/source", "CAM (a)")->arguments.size() == 4 &&
                                     last("/veltrane/source", "CAM (a)")->arguments[3].text == "Lav"; }));

    // The rules of every other door: a gain past +12 dB, a 17th input, an input that is not there.
    struct Refused {
        OscMessage message;
        const char* kind;
    };
    // The first conflict is a duplicate: channel 2 of this source feeds the sender's channel
    // already. Its gain and polarity are left out, which add allows.
    std::vector<Refused> refused = {
        {{"/veltrane/gain", {s("Out"), i(1), s("CAM (a)"), i(1), f(20)}}, "invalid"},
        {{"/veltrane/gain", {s("Out"), i(1), s("CAM (b)"), i(1), f(0)}}, "not found"},
        {{"/veltrane/add", {s("CAM (a)"), i(2), s("Out"), i(1)}}, "conflict"},
        {{"/veltrane/mute", {s("Out"), i(1), s("yes")}}, "invalid"},
        {{"/veltrane/listen", {s("source"), s("CAM (a)"), i(1)}}, "failed"},  // no sound card here
        {{"/veltrane/listen", {s("everything"), s("CAM (a)"), i(1)}}, "invalid"},
    };
    // Fourteen more, k from 2 to 15, on top of the two already there make 16, so the add pushed to
    // the list next would be the 17th. The other refusals have to hold on a full channel just as
    // well.
    for (int k = 2; k < 16; ++k)
        ASSERT_TRUE(bridge.routing().addInput("CAM (c)", k, "Out", 0).applied());
    refused.push_back({{"/veltrane/add", {s("CAM (d)"), i(1), s("Out"), i(1)}}, "conflict"});
    // The added inputs have to be in force before the copy is taken, or they would look like a
    // change made by the refused requests.
    bridge.controller().processQueue();
    const SenderChannel before = channelOf("Out", 0);
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.message.address);
        const size_t seen = client.received().size();
        client.send(server->port(), r.message);
        const OscMessage* error = client.waitFor("/veltrane/error", seen, 2000);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->arguments.at(1).text, r.kind) << error->arguments.at(2).text;
    }
    // Work through the queue once more, so that anything a refused request had queued would show
    // in the comparison.
    bridge.controller().processQueue();
    EXPECT_EQ(channelOf("Out", 0), before);
}

TEST_F(Osc, AClientLocksAsItsOwnUserRecallsScenesAndIsHeldToOtherUsersLocks)
{
    Client client;
    // Sends one request and gives back the first ok or error that came after it, as a copy, so
    // that it outlives later reads. If none comes in time the message is empty, and kindOf then
    // throws at its missing argument.
    const auto ask = [&](const OscMessage& message) {
        const size_t seen = client.received().size();
        client.send(server->port(), message);
        waitFor([&] {
            for (size_t k = seen; k < client.received().size(); ++k)
                if (client.received()[k].address == "/veltrane/ok" || client.received()[k].address == "/veltrane/error")
                    return true;
            return false;
        });
        for (size_t k = seen; k < client.received().size(); ++k)
            if (client.received()[k].address == "/veltrane/ok" || client.received()[k].address == "/veltrane/error")
                return client.received()[k];
        return OscMessage {};
    };
    const auto kindOf = [](const OscMessage& answer) {
        return answer.address == "/veltrane/ok" ? std::string("ok") : answer.arguments.at(1).text;
    };

    // Its lock is its own: held by "osc 127.0.0.1", it keeps the sender from the client too.
    EXPECT_EQ(kindOf(ask({"/veltrane/lock", {s("Out")}})), "ok");
    {
        // The holder is made of "osc " and the client's address without its port, so two clients
        // on one machine are one user to the locks.
        const auto snapshot = bridge.state().snapshot();
        ASSERT_TRUE(snapshot->senders.at("Out").lock.has_value());
        EXPECT_EQ(snapshot->senders.at("Out").lock->holder, "osc 127.0.0.1");
    }
    EXPECT_EQ(kindOf(ask({"/veltrane/connect", {s("CAM (a)"), i(1), s("Out"), i(1)}})), "locked");
    EXPECT_EQ(kindOf(ask({"/veltrane/unlock", {s("Out")}})), "ok");
    // The second argument of lock is checked, and a word it does not know is refused, not passed
    // over.
    EXPECT_EQ(kindOf(ask({"/veltrane/lock", {s("Out"), s("forever")}})), "invalid");

    // Another user's protection holds against it, and it cannot take it off.
    {
        // The service acts as alice only within this block. The braces matter: the calls further
        // down, such as the one that takes the lock off, must not be hers.
        const RoutingService::ActingAs alice(Caller {"alice", Caller::Role::Operate});
        ASSERT_TRUE(bridge.routing().setSenderLock("Out", SenderLock::Kind::Protected).applied());
    }
    // The protection has to be in force before the client is held to it.
    bridge.controller().processQueue();
    EXPECT_EQ(kindOf(ask({"/veltrane/mute", {s("Out"), i(1), b(true)}})), "locked");
    EXPECT_NE(kindOf(ask({"/veltrane/unlock", {s("Out")}})), "ok");
    EXPECT_FALSE(channelOf("Out", 0).muted);
    ASSERT_TRUE(bridge.routing().setSenderLock("Out", std::nullopt).applied());  // the local administrator
    bridge.controller().processQueue();

    // A scene kept now is recalled after a change, and the recall undone.
    ASSERT_TRUE(bridge.routing().connect("CAM (a)", 1, "Out", 0).applied());
    bridge.controller().processQueue();
    // Saved after the queue was worked through, so the scene holds source channel index 1. The
    // connect that follows moves to index 0, which makes recall (1) and undo (0) tell apart.
    ASSERT_TRUE(bridge.controller().scenes().save("Show", {}, false).applied());
    ASSERT_TRUE(bridge.routing().connect("CAM (a)", 0, "Out", 0).applied());
    bridge.controller().processQueue();
    EXPECT_EQ(kindOf(ask({"/veltrane/scene/recall", {s("Show"), s("Out")}})), "ok");
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, 1);
    EXPECT_EQ(kindOf(ask({"/veltrane/scene/undo", {}})), "ok");
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, 0);
    EXPECT_EQ(kindOf(ask({"/veltrane/scene/recall", {s("No such scene")}})), "not found");
    // With a crossfade, in seconds, as an integer or a float.
    EXPECT_EQ(kindOf(ask({"/veltrane/scene/crossfade", {s("Show"), f(2.5), s("Out")}})), "ok");
    // The tables hold the new route as soon as the request is answered; the test does not wait out
    // the 2.5 seconds.
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, 1);
    EXPECT_EQ(kindOf(ask({"/veltrane/scene/undo", {}})), "ok");
    // Ten seconds is still accepted, where the next test has 10.5 refused. The sender is left out
    // here, so naming one is optional.
    EXPECT_EQ(kindOf(ask({"/veltrane/scene/crossfade", {s("Show"), i(10)}})), "ok");
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, 1);
}

TEST_F(Osc, ARefusalNamesItsReasonAndChangesNothing)
{
    struct Case {
        const char* name;
        OscMessage message;
        const char* kind;
        const char* why;  // a part of the reason
    };
    // The kind tells the two channel mistakes apart: 0 can be no channel at all and is invalid,
    // while 3 is a proper number that a sender of two channels does not have. No scene "Show" is
    // saved in this test, yet the crossfades are refused for their time, so that is checked before
    // the scene is looked up.
    const Case cases[] = {
        {"no such sender", {"/veltrane/connect", {s("CAM (a)"), i(1), s("Nobody"), i(1)}}, "not found", "Nobody"},
        {"a channel past the sender's", {"/veltrane/connect", {s("CAM (a)"), i(1), s("Out"), i(3)}}, "not found", ""},
        {"channel 0", {"/veltrane/connect", {s("CAM (a)"), i(0), s("Out"), i(1)}}, "invalid", "channel number from 1"},
        {"a fraction of a channel", {"/veltrane/connect", {s("CAM (a)"), OscArgument::ofFloat(1.5), s("Out"), i(1)}},
         "invalid", "second argument"},
        {"a number for a name", {"/veltrane/connect", {i(1), i(1), s("Out"), i(1)}}, "invalid", "first argument"},
        {"too few arguments", {"/veltrane/connect", {s("CAM (a)"), i(1)}}, "invalid", "takes 4 arguments"},
        {"a crossfade past 10 s", {"/veltrane/scene/crossfade", {s("Show"), f(10.5)}}, "invalid", "0 to 10 seconds"},
        {"a crossfade that is a name", {"/veltrane/scene/crossfade", {s("Show"), s("slow")}}, "invalid",
         "0 to 10 seconds"},
        {"an address of no one", {"/veltrane/explode", {}}, "not found", "no such address"},
        {"outside the address space", {"/other/connect", {}}, "invalid", "start with /veltrane/"},
    };
    Client client;
    const uint64_t before = revision();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t seen = client.received().size();
        client.send(server->port(), c.message);
        const OscMessage* error = client.waitFor("/veltrane/error", seen);
        ASSERT_NE(error, nullptr);
        ASSERT_EQ(error->arguments.size(), 3u);
        EXPECT_EQ(error->arguments[0].text, c.message.address);
        EXPECT_EQ(error->arguments[1].text, c.kind);
        // An empty `why` is found in any text, so the case that gives none checks only the kind.
        EXPECT_NE(error->arguments[2].text.find(c.why), std::string::npos) << error->arguments[2].text;
    }
    // Queued changes count only once they are processed; without this the revision would look
    // unchanged even if a refused request had got through.
    bridge.controller().processQueue();
    EXPECT_EQ(revision(), before) << "nothing refused was queued";
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, -1);
}

TEST_F(Osc, AMalformedPacketIsAnsweredWithWhyAndChangesNothing)
{
    Client client;
    const uint64_t before = revision();
    // The address is 17 characters and three zeros, 20 bytes; the length of 24 then cuts the type
    // tags to ",sis", with no zero to end them. The size is a multiple of 4, so it is the missing
    // end that is refused. Without a length given, the byte array would stop at the first zero.
    client.sendRaw(server->port(), QByteArray("/veltrane/connect\0\0\0,sisi", 24));
    const OscMessage* error = client.waitFor("/veltrane/error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->arguments.at(1).text, "invalid");
    EXPECT_NE(error->arguments.at(2).text.find("malformed"), std::string::npos);
    EXPECT_EQ(server->malformed(), 1u);
    bridge.controller().processQueue();
    EXPECT_EQ(revision(), before);
}

TEST_F(Osc, ADatagramFromAnAddressNotAllowedIsDroppedUnansweredAndCounted)
{
    // 127.0.0.2 is the loopback too, but not in the list.
    Client stranger(QHostAddress("127.0.0.2"));
    Client client;
    stranger.send(server->port(), {"/veltrane/connect", {s("CAM (a)"), i(1), s("Out"), i(1)}});
    stranger.send(server->port(), {"/veltrane/subscribe", {}});
    // A request of the allowed client behind them: once it is answered, theirs were read.
    client.send(server->port(), {"/veltrane/get", {}});
    ASSERT_NE(client.waitFor("/veltrane/revision"), nullptr);
    // A condition that is never true just runs the event loop for this long, so that an answer to
    // the stranger would have time to arrive.
    waitFor([] { return false; }, 100);
    // Both of the stranger's datagrams are counted, the subscribe as well as the connect.
    EXPECT_EQ(server->dropped(), 2u);
    EXPECT_TRUE(stranger.received().empty());
    EXPECT_EQ(mappingOf("Out", 0).sourceChannel, -1);
    // Nor is it told of changes.
    ASSERT_TRUE(bridge.routing().connect("CAM (a)", 0, "Out", 1).applied());
    bridge.controller().processQueue();
    waitFor([] { return false; }, 200);
    EXPECT_TRUE(stranger.received().empty());
}

TEST_F(Osc, SubscribersGetTheStateThenEveryDoorsChangesUntilTheyLeave)
{
    Client subscriber;
    subscriber.send(server->port(), {"/veltrane/subscribe", {}});
    ASSERT_NE(subscriber.waitFor("/veltrane/ok"), nullptr);
    ASSERT_NE(subscriber.waitFor("/veltrane/revision"), nullptr);
    const auto& whole = subscriber.received();
    // Compares whole messages, so the number, order and type of the arguments have to be right,
    // not just the address.
    const auto has = [&](const OscMessage& m) { return std::find(whole.begin(), whole.end(), m) != whole.end(); };
    EXPECT_TRUE(has({"/veltrane/source", {s("CAM (a)"), i(2), s(""), s("")}}));
    EXPECT_TRUE(has({"/veltrane/sender", {s("Out"), i(2), i(0)}}));
    // A channel with no input has the five arguments of the channel and nothing after them.
    EXPECT_TRUE(has({"/veltrane/sender/channel", {s("Out"), i(2), f(0), b(false), s("")}}));
    EXPECT_TRUE(has({"/veltrane/listen", {s("none"), s(""), i(0)}}));

    // A change through the service (as the page or the JSON API make it): only what moved.
    size_t seen = subscriber.received().size();
    ASSERT_TRUE(bridge.routing().connect("CAM (a)", 1, "Out", 1).applied());
    const OscMessage* moved = subscriber.waitFor("/veltrane/sender/channel", seen);
    ASSERT_NE(moved, nullptr);
    // The service counts from 0 and the messages from 1, so source channel 1 and sender channel 1
    // are both told as 2.
    EXPECT_EQ(*moved, (OscMessage {"/veltrane/sender/channel",
                                   {s("Out"), i(2), f(0), b(false), s(""), s("CAM (a)"), i(2), f(0), b(false)}}));
    ASSERT_NE(subscriber.waitFor("/veltrane/revision", seen), nullptr);
    // Looked at only after the revision has come, when the change has been told. A source's
    // message begins with the source's name, a channel's with the sender's, so the first argument
    // is enough to tell them apart.
    for (size_t k = seen; k < subscriber.received().size(); ++k)
        EXPECT_NE(subscriber.received()[k].arguments.at(0).text, "CAM (a)") << "the source did not move";

    // Another client's change through OSC reaches the subscriber too.
    Client other;
    seen = subscriber.received().size();
    other.send(server->port(), {"/veltrane/disconnect", {s("Out"), i(2)}});
    moved = subscriber.waitFor("/veltrane/sender/channel", seen);
    ASSERT_NE(moved, nullptr);
    // With its only input gone the channel is back to five arguments, just as it was first told.
    EXPECT_EQ(*moved, (OscMessage {"/veltrane/sender/channel", {s("Out"), i(2), f(0), b(false), s("")}}));

    subscriber.send(server->port(), {"/veltrane/unsubscribe", {}});
    seen = subscriber.received().size();
    ASSERT_NE(subscriber.waitFor("/veltrane/ok", seen), nullptr);
    // Marked after the answer to the unsubscribe, so that this ok is not taken for news of a
    // change.
    seen = subscriber.received().size();
    ASSERT_TRUE(bridge.routing().connect("CAM (a)", 0, "Out", 0).applied());
    bridge.controller().processQueue();
    waitFor([] { return false; }, 200);
    EXPECT_EQ(subscriber.received().size(), seen) << "told nothing once it left";
}

TEST_F(Osc, TheWholeStateGoesToAClientOnceASecondAtMost)
{
    Client client;
    client.send(server->port(), {"/veltrane/get", {}});
    ASSERT_NE(client.waitFor("/veltrane/revision"), nullptr);
    // Both requests would send the whole state, so they share one allowance, which the get above
    // has used up.
    for (const char* again : {"/veltrane/get", "/veltrane/subscribe"}) {
        SCOPED_TRACE(again);
        const size_t seen = client.received().size();
        client.send(server->port(), {again, {}});
        const OscMessage* refused = client.waitFor("/veltrane/error", seen);
        ASSERT_NE(refused, nullptr);
        EXPECT_NE(refused->arguments.at(2).text.find("once a second"), std::string::npos);
        // Here null is the result wanted, so the wait is short: it always runs to its end when all
        // is well.
        EXPECT_EQ(client.waitFor("/veltrane/revision", seen, 100), nullptr) << "nothing of the state came";
    }
    // A second on, it is served, and a subscription made then is one.
    waitFor([] { return false; }, OscServer::kWholeStateIntervalMs);
    const size_t seen = client.received().size();
    client.send(server->port(), {"/veltrane/subscribe", {}});
    ASSERT_NE(client.waitFor("/veltrane/ok", seen), nullptr);
    EXPECT_NE(client.waitFor("/veltrane/revision", seen), nullptr);
}

TEST_F(Osc, SubscribersBeyondTheBoundAreRefused)
{
    // Held by pointer, as a socket cannot be copied or moved, and kept to the end of the test: a
    // client destroyed early would give up its port, and the next could be given the same one.
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t k = 0; k < OscSubscribers::kMax; ++k) {
        clients.push_back(std::make_unique<Client>());
        clients.back()->send(server->port(), {"/veltrane/subscribe", {}});
        // All of these come from one address within a short time and each gets its answer, so the
        // limit of once a second goes by address and port together.
        ASSERT_NE(clients.back()->waitFor("/veltrane/ok"), nullptr) << k;
    }
    // One more than the bound, on a port of its own, so it cannot count as a renewal.
    Client late;
    late.send(server->port(), {"/veltrane/subscribe", {}});
    const OscMessage* refused = late.waitFor("/veltrane/error");
    ASSERT_NE(refused, nullptr);
    EXPECT_NE(refused->arguments.at(2).text.find("too many subscribers"), std::string::npos);
}

int main(int argc, char** argv)
{
    // Qt's sockets and event loop need the application object, so it is made before any test runs
    // and lives until the last has finished.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
