// The remote interface's parts that need no server: reading a request, the access token's file,
// the throttle of failed attempts, and the description against the operations and the routing's
// rules.
#include "AccessToken.h"
#include "AuthThrottle.h"
#include "RemoteRequest.h"
#include "DiscoveryRoutes.h"
#include "LockRoutes.h"
#include "SceneRoutes.h"
#include "TokenRoutes.h"

#include "controller/RoutingRules.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <set>
#include <string>
#include <utility>

#include <sys/stat.h>

using Op = RemoteRequest::Operation;

namespace {

// Calls the reader as a server would, cutting the target at its first question mark. For
// "/api/v1/sources?levels=1" the mark is at index 15, so the path is the 15 characters before it
// and the query is "levels=1". The content type defaults to JSON, so a test names one only where
// the type itself matters.
RemoteRequest parse(const char* method, const char* target, const QByteArray& body = {},
                    const char* contentType = "application/json")
{
    const QByteArray t(target);
    const qsizetype q = t.indexOf('?');
    // Without a question mark the index is -1 and the whole target is the path. The test for it is
    // needed because QByteArray::left and mid would not give that split from -1.
    const QByteArray path = q < 0 ? t : t.left(q);
    const QByteArray query = q < 0 ? QByteArray() : t.mid(q + 1);
    // The path is handed over still percent-encoded, so splitting it into segments and decoding
    // them is the reader's work and is tested here too.
    return RemoteRequest::parse({method, path, query, contentType, body});
}

// Gives a file's permission bits, or -1 if it cannot be examined. As -1 is no possible mode, a
// missing file fails a comparison with 0600 instead of passing for one without permissions.
int mode(const QString& path)
{
    // The word struct is needed, since stat is also the name of the function called next.
    struct stat st {};
    // The mask drops the file type and the set-user, set-group and sticky bits, leaving the nine
    // permission bits to compare with an octal literal. ::stat follows a symbolic link, so the
    // mode would be that of its target.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

}  // namespace

TEST(RemoteRequest, EachOperationIsReadWithItsArgumentsChannelsFromOne)
{
    // The raw strings carry the delimiter j because a name like "CAM (a)" ends in a parenthesis
    // followed by a quote, which would close a plain raw string early.
    RemoteRequest r = parse("POST", "/api/v1/connections",
                            R"j({"sourceName":"CAM (a)","sourceChannel":2,"senderName":"Out","senderChannel":1})j");
    // A refusal converts to true when there is one. The check is an ASSERT because the fields read
    // below say nothing useful about a refused request, and its text is printed to show why.
    ASSERT_FALSE(r.refusal) << r.refusal.message.toStdString();
    EXPECT_EQ(r.operation, Op::AddConnection);
    // Channels stay as the client counts them: 2 is sent and 2 is kept, with no shift to counting
    // from zero.
    EXPECT_EQ(r.crosspoint.sourceChannel, 2);

    // Names in the path are percent-decoded, slashes and all: they are data.
    r = parse("DELETE", "/api/v1/senders/A%2F..%2Fb");
    ASSERT_FALSE(r.refusal);
    EXPECT_EQ(r.operation, Op::RemoveSender);
    // This holds only if the path is split into segments before they are decoded. Decoded first,
    // the name would fall apart into "A", ".." and "b" and match another path or none.
    EXPECT_EQ(r.name.toStdString(), "A/../b");

    // The sender's side of the crosspoint comes from the path, "Out" and 3, and the source's side
    // from the body. With that body given the request is marked as guarded.
    r = parse("DELETE", "/api/v1/connections/Out/3", R"j({"sourceName":"CAM (a)","sourceChannel":1})j");
    ASSERT_FALSE(r.refusal);
    EXPECT_TRUE(r.guarded);
    EXPECT_EQ(r.crosspoint.senderChannel, 3);

    r = parse("GET", "/api/v1/sources?levels=1");
    ASSERT_FALSE(r.refusal);
    EXPECT_TRUE(r.withLevels);

    r = parse("POST", "/api/v1/connections/batch",
              R"j({"remove":[{"sourceName":"a","sourceChannel":1,"senderName":"Out","senderChannel":1}],
                  "add":[{"sourceName":"b","sourceChannel":2,"senderName":"Out","senderChannel":2}]})j");
    ASSERT_FALSE(r.refusal) << r.refusal.message.toStdString();
    ASSERT_EQ(r.removes.size(), 1u);
    // Must stop the test on failure, as the first element is read next and an empty list has none.
    ASSERT_EQ(r.adds.size(), 1u);
    EXPECT_EQ(r.adds[0].sourceName.toStdString(), "b");

    // An integral number written as a float is an integer.
    r = parse("PUT", "/api/v1/senders/Out/delay", R"j({"ms":-2.0e3})j");
    ASSERT_FALSE(r.refusal);
    // -2.0e3 is -2000, a whole number within the range on the negative side. The fractional 1.5
    // among the bad requests below shows the other half of the rule: it is the value that counts,
    // not its spelling.
    EXPECT_EQ(r.delayMs, -2000);
}

TEST(RemoteRequest, TheMixersOperationsAreReadWithWhatTheyChangeAndNothingElse)
{
    // A sum at a gain; without "add" a connection replaces and takes unity unless told.
    RemoteRequest r = parse("POST", "/api/v1/connections",
                            R"j({"sourceName":"CAM (a)","sourceChannel":2,"senderName":"Out","senderChannel":1,
                                "add":true,"gainDb":-6.5,"inverted":true})j");
    ASSERT_FALSE(r.refusal) << r.refusal.message.toStdString();
    EXPECT_TRUE(r.crosspoint.add);
    // -6.5 has an exact binary form, so comparing for equality is sound. An empty optional equals
    // no value, so this also checks that the gain was given at all.
    EXPECT_EQ(r.crosspoint.gainDb, -6.5);
    // Compared with true rather than tested by EXPECT_TRUE, which for an optional would only ask
    // whether it holds a value and would pass for false as well.
    EXPECT_EQ(r.crosspoint.inverted, true);
    r = parse("POST", "/api/v1/connections",
              R"j({"sourceName":"CAM (a)","sourceChannel":2,"senderName":"Out","senderChannel":1})j");
    EXPECT_FALSE(r.crosspoint.add);
    // A gain left out must remain distinct from 0 dB, and a polarity left out from false. Filling
    // in defaults here would hide from the code behind the reader what the client really said.
    EXPECT_FALSE(r.crosspoint.gainDb.has_value());
    EXPECT_FALSE(r.crosspoint.inverted.has_value());

    // Only what is given changes.
    r = parse("PATCH", "/api/v1/crosspoints",
              R"j({"sourceName":"CAM (a)","sourceChannel":2,"senderName":"Out","senderChannel":1,"gainDb":"off"})j");
    ASSERT_FALSE(r.refusal) << r.refusal.message.toStdString();
    EXPECT_EQ(r.operation, Op::SetCrosspoint);
    // The word "off" is taken in place of a number and becomes the rules' own value for it. It is
    // the exception among words: "loud" is refused with 400 below.
    EXPECT_EQ(r.crosspoint.gainDb, RoutingRules::kGainOff);
    EXPECT_FALSE(r.crosspoint.inverted.has_value());

    // The name and channel come from the path and the changes from the body. The empty label is a
    // value in its own right and must be accepted, while the fader, which is not mentioned, must
    // stay empty.
    r = parse("PATCH", "/api/v1/senders/Out/channels/3", R"j({"muted":true,"label":""})j");
    ASSERT_FALSE(r.refusal) << r.refusal.message.toStdString();
    EXPECT_EQ(r.operation, Op::SetSenderChannel);
    EXPECT_EQ(r.name, "Out");
    EXPECT_EQ(r.channel, 3);
    EXPECT_EQ(r.muted, true);
    // Qt counts a null and an empty QString as equal, so this does not depend on which of the two
    // the reader yields.
    EXPECT_EQ(r.label, QString());
    EXPECT_FALSE(r.faderDb.has_value());

    // A source's full name in the path, its slash and parentheses encoded.
    r = parse("PATCH", "/api/v1/sources/HOST%20(a%2Fb)/channels/2", R"j({"label":"Lead vox"})j");
    ASSERT_FALSE(r.refusal) << r.refusal.message.toStdString();
    EXPECT_EQ(r.operation, Op::SetSourceChannel);
    EXPECT_EQ(r.name, "HOST (a/b)");
    EXPECT_EQ(r.label, "Lead vox");

    r = parse("PUT", "/api/v1/listen", R"j({"kind":"source","name":"HOST (a)","channel":2})j");
    ASSERT_FALSE(r.refusal) << r.refusal.message.toStdString();
    EXPECT_EQ(r.operation, Op::SetListen);
    EXPECT_TRUE(r.listenToSource);
    EXPECT_EQ(r.channel, 2);
    // One path serves three operations, told apart by the method alone. Neither of these two needs
    // a body, and the table below refuses one on the DELETE.
    EXPECT_EQ(parse("GET", "/api/v1/listen").operation, Op::GetListen);
    EXPECT_EQ(parse("DELETE", "/api/v1/listen").operation, Op::StopListening);
}

// The table fixes which status goes with which fault. A path that matches nothing gives 404, a
// known path with the wrong method 405, a body of the wrong type 415 and one too large 413. A body
// of the wrong shape gives 400, and one of the right shape with a value out of bounds 422:
// channels as "2" is 400, channels as 1025 is 422. A control character follows its place, 400 in
// the path and 422 in the body.
TEST(RemoteRequest, BadRequestsAreRefusedWithTheirStatusAndAText)
{
    // The fields stand without their braces, so that a row can close the object as it is or append
    // one more field first. The row for channel 0 edits a copy, because QByteArray::replace
    // changes the array it is called on.
    const QByteArray crosspoint = R"j("sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out","senderChannel":1)j";
    // 248 letters and the seven characters of ".vltrnc" make 255 bytes. The array has its own
    // variable because the table stores only a pointer to the target, which must stay valid until
    // the loop has run.
    const QByteArray longName = "/api/v1/configs/" + QByteArray(248, 'a') + ".vltrnc/save";
    const struct {
        const char* what;
        const char* method;
        // A bare pointer, so a row needs a literal here or an array that outlives the table.
        const char* target;
        QByteArray body;
        const char* contentType;
        int status;
    } cases[] = {
        {"unknown path", "GET", "/api/v1/nothing", {}, "", 404},
        {"outside the interface", "GET", "/etc/passwd", {}, "", 404},
        {"trailing slash", "GET", "/api/v1/senders/", {}, "", 404},
        {"empty segment", "DELETE", "/api/v1/senders//delay", {}, "", 404},
        {"not UTF-8", "DELETE", "/api/v1/senders/%FF", {}, "", 404},
        {"control character in a path name", "DELETE", "/api/v1/senders/A%0AB", {}, "", 400},
        {"wrong method", "PATCH", "/api/v1/senders", {}, "", 405},
        {"unknown query", "GET", "/api/v1/sources?all=1", {}, "", 400},
        {"bad levels value", "GET", "/api/v1/sources?levels=yes", {}, "", 400},
        {"missing body", "POST", "/api/v1/connections", {}, "application/json", 400},
        {"not JSON", "POST", "/api/v1/connections", "{sourceName:", "application/json", 400},
        {"trailing garbage", "POST", "/api/v1/senders", R"j({"name":"A","channels":2} x)", "application/json", 400},
        {"an array", "POST", "/api/v1/senders", "[1]", "application/json", 400},
        {"form body", "POST", "/api/v1/senders", "name=A&channels=2", "application/x-www-form-urlencoded", 415},
        {"text/plain", "POST", "/api/v1/senders", R"j({"name":"A","channels":2})j", "text/plain", 415},
        {"unknown field", "POST", "/api/v1/senders", R"j({"name":"A","channels":2,"admin":true})j", "application/json", 400},
        {"string channels", "POST", "/api/v1/senders", R"j({"name":"A","channels":"2"})j", "application/json", 400},
        {"fractional channels", "POST", "/api/v1/senders", R"j({"name":"A","channels":1.5})j", "application/json", 400},
        {"boolean channels", "POST", "/api/v1/senders", R"j({"name":"A","channels":true})j", "application/json", 400},
        {"too many channels", "POST", "/api/v1/senders", R"j({"name":"A","channels":1025})j", "application/json", 422},
        {"huge channels", "POST", "/api/v1/senders", R"j({"name":"A","channels":1e300})j", "application/json", 422},
        {"negative channels", "POST", "/api/v1/senders", R"j({"name":"A","channels":-1})j", "application/json", 422},
        {"empty name", "POST", "/api/v1/senders", R"j({"name":"","channels":2})j", "application/json", 422},
        {"long name", "POST", "/api/v1/senders", R"j({"name":"01234567890123456789012345678901234567890","channels":2})j",
         "application/json", 422},
        {"control character", "POST", "/api/v1/senders", R"j({"name":"A\nB","channels":2})j", "application/json", 422},
        {"name not a string", "POST", "/api/v1/senders", R"j({"name":7,"channels":2})j", "application/json", 400},
        {"channel 0", "POST", "/api/v1/connections", "{" + QByteArray(crosspoint).replace("\"sourceChannel\":1", "\"sourceChannel\":0") + "}",
         "application/json", 422},
        {"missing field", "POST", "/api/v1/connections", R"j({"sourceName":"CAM (a)","sourceChannel":1,"senderName":"Out"})j",
         "application/json", 400},
        {"delay too long", "PUT", "/api/v1/senders/Out/delay", R"j({"ms":10001})j", "application/json", 422},
        {"delay too far back", "PUT", "/api/v1/senders/Out/delay", R"j({"ms":-10001})j", "application/json", 422},
        {"delay null", "PUT", "/api/v1/senders/Out/delay", R"j({"ms":null})j", "application/json", 400},
        {"body on remove all", "DELETE", "/api/v1/connections", "{" + crosspoint + "}", "application/json", 400},
        {"body on remove sender", "DELETE", "/api/v1/senders/Out", "{}", "application/json", 400},
        {"sender channel not a number", "DELETE", "/api/v1/connections/Out/one", {}, "", 404},
        {"sender channel 0", "DELETE", "/api/v1/connections/Out/0", {}, "", 404},
        {"empty batch", "POST", "/api/v1/connections/batch", "{}", "application/json", 400},
        {"batch not a list", "POST", "/api/v1/connections/batch", R"j({"add":{}})j", "application/json", 400},
        {"batch item not an object", "POST", "/api/v1/connections/batch", R"j({"add":[1]})j", "application/json", 400},
        {"bad batch item", "POST", "/api/v1/connections/batch", R"j({"add":[{"sourceName":"a"}]})j", "application/json", 400},
        {"config with separator", "POST", "/api/v1/configs/a%2Fb.vltrnc/load", {}, "", 400},
        {"config going up", "POST", "/api/v1/configs/..%2F..%2Fetc%2Fx.vltrnc/save", {}, "", 400},
        {"config with dots", "POST", "/api/v1/configs/a..vltrnc/save", {}, "", 400},
        {"config hidden", "POST", "/api/v1/configs/.x.vltrnc/save", {}, "", 400},
        {"config not .vltrnc", "POST", "/api/v1/configs/notes.txt/save", {}, "", 400},
        {"config only suffix", "POST", "/api/v1/configs/.vltrnc/load", {}, "", 400},
        // The file system's most, which the save's ".saving" beside it would pass.
        {"config name of 255 bytes", "POST", longName.constData(), {}, "", 400},
        {"body over the limit", "POST", "/api/v1/senders", QByteArray(RemoteRequest::kMaxBodyBytes + 1, ' '),
         "application/json", 413},
        {"gain above the range", "PATCH", "/api/v1/crosspoints", "{" + crosspoint + R"j(,"gainDb":12.1})j",
         "application/json", 422},
        {"gain below the range", "PATCH", "/api/v1/crosspoints", "{" + crosspoint + R"j(,"gainDb":-96.1})j",
         "application/json", 422},
        {"gain as a word", "PATCH", "/api/v1/crosspoints", "{" + crosspoint + R"j(,"gainDb":"loud"})j",
         "application/json", 400},
        {"gain null", "PATCH", "/api/v1/crosspoints", "{" + crosspoint + R"j(,"gainDb":null})j", "application/json", 400},
        {"polarity as a number", "PATCH", "/api/v1/crosspoints", "{" + crosspoint + R"j(,"inverted":1})j",
         "application/json", 400},
        {"crosspoint change of nothing", "PATCH", "/api/v1/crosspoints", "{" + crosspoint + "}", "application/json", 400},
        {"add on a removal", "POST", "/api/v1/connections/batch", "{\"remove\":[{" + crosspoint + R"j(,"add":true}]})j",
         "application/json", 400},
        {"add not a boolean", "POST", "/api/v1/connections", "{" + crosspoint + R"j(,"add":"yes"})j", "application/json",
         400},
        {"fader above the range", "PATCH", "/api/v1/senders/Out/channels/1", R"j({"faderDb":13})j", "application/json",
         422},
        {"sender channel change of nothing", "PATCH", "/api/v1/senders/Out/channels/1", "{}", "application/json", 400},
        {"sender channel 0", "PATCH", "/api/v1/senders/Out/channels/0", R"j({"muted":true})j", "application/json", 404},
        {"sender channel not a number", "PATCH", "/api/v1/senders/Out/channels/x", R"j({"muted":true})j",
         "application/json", 404},
        {"label too long", "PATCH", "/api/v1/senders/Out/channels/1",
         R"j({"label":")j" + QByteArray(RoutingRules::kMaxLabelLength + 1, 'a') + R"j("})j", "application/json", 422},
        {"label with a line break", "PATCH", "/api/v1/sources/CAM%20(a)/channels/1", R"j({"label":"a\nb"})j",
         "application/json", 422},
        {"label turning the text round", "PATCH", "/api/v1/sources/CAM%20(a)/channels/1", R"j({"label":"\u202eab"})j",
         "application/json", 422},
        {"label with a C1 control", "PATCH", "/api/v1/senders/Out/channels/1", R"j({"faderDb":-6,"label":"a\u0085b"})j",
         "application/json", 422},
        {"label not a string", "PATCH", "/api/v1/sources/CAM%20(a)/channels/1", R"j({"label":7})j", "application/json",
         400},
        {"fader on a source", "PATCH", "/api/v1/sources/CAM%20(a)/channels/1", R"j({"faderDb":0})j", "application/json",
         400},
        {"listen to something else", "PUT", "/api/v1/listen", R"j({"kind":"video","name":"a","channel":1})j",
         "application/json", 400},
        {"listen to channel 0", "PUT", "/api/v1/listen", R"j({"kind":"sender","name":"Out","channel":0})j",
         "application/json", 422},
        {"listen without a name", "PUT", "/api/v1/listen", R"j({"kind":"sender","channel":1})j", "application/json", 400},
        {"body on stop listening", "DELETE", "/api/v1/listen", "{}", "application/json", 400},
    };
    for (const auto& c : cases) {
        // Names the row in the output of a failure, since the checks below share the same lines
        // for all rows.
        SCOPED_TRACE(c.what);
        const RemoteRequest r = parse(c.method, c.target, c.body, c.contentType);
        // These are EXPECTs, so one wrong row does not hide the results of those after it.
        EXPECT_EQ(r.refusal.status, c.status);
        // A status alone is not enough: each refusal must also carry a text for the client.
        EXPECT_FALSE(r.refusal.message.isEmpty());
    }
    // A 405 also says which methods the path takes. The comparison is with the exact text, so a
    // method added to this path, or a change in their order, has to be made here as well.
    EXPECT_EQ(parse("PATCH", "/api/v1/connections").refusal.allow, "GET, POST, DELETE");
}

// The bounds are the routing rules', reached and passed by one: a sender's name in characters
// (not UTF-16 units nor bytes), a source's in bytes of UTF-8, channels and the delay either way.
TEST(RemoteRequest, ItsBoundsAreTheRoutingRules)
{
    // The bodies are built by Qt's JSON classes, which do the quoting and write characters beyond
    // ASCII as UTF-8. The names can then be of any length and content without spoiling the JSON.
    const auto senderBody = [](const QString& name, int channels) {
        return QJsonDocument(QJsonObject {{"name", name}, {"channels", channels}}).toJson();
    };
    const auto videoBody = [](const QString& source) {
        return QJsonDocument(QJsonObject {{"sourceName", source}}).toJson();
    };
    const auto delayBody = [](int ms) { return QJsonDocument(QJsonObject {{"ms", ms}}).toJson(); };
    // The other fields are valid and fixed, so the gain alone decides whether the request is
    // accepted.
    const auto gainBody = [](double db) {
        return QJsonDocument(QJsonObject {{"sourceName", "a"}, {"sourceChannel", 1}, {"senderName", "Out"},
                                          {"senderChannel", 1}, {"gainDb", db}})
            .toJson();
    };
    const auto labelBody = [](const QString& label) { return QJsonDocument(QJsonObject {{"label", label}}).toJson(); };
    const int labels = RoutingRules::kMaxLabelLength;
    // Characters beyond the basic plane are two UTF-16 units and four bytes each.
    const QString wide = QString::fromUtf8("\xF0\x9F\x8E\xA4");
    // A name of n wide characters is 2n UTF-16 units and 4n bytes. Accepting the longest one
    // therefore proves that characters are counted, as either other count would refuse it. One
    // more "x" must then tip it over. The labels are tested in the same way.
    const int names = RoutingRules::kMaxSenderNameLength;
    // The row one byte too long has bytes - 4 letters, a wide character of four bytes and one more
    // letter, which is bytes + 1 in UTF-8 but only bytes - 1 in UTF-16 units. Counting units would
    // let it through. In the row of wide characters alone, bytes / 4 rounds down, so the name
    // cannot exceed the limit.
    const int bytes = RoutingRules::kMaxSourceNameLength;
    const int channels = RoutingRules::kMaxSenderChannels;
    const int delay = RoutingRules::kMaxDelayMs;
    const struct {
        const char* what;
        const char* method;
        // Held as an array, unlike in the table above, because some rows join a number to the path
        // and the row must own the result.
        QByteArray target;
        QByteArray body;
        bool accepted;
    } cases[] = {
        {"the longest sender name", "POST", "/api/v1/senders", senderBody(wide.repeated(names), 2), true},
        {"a sender name one too long", "POST", "/api/v1/senders", senderBody(wide.repeated(names) + "x", 2), false},
        {"the most channels", "POST", "/api/v1/senders", senderBody("A", channels), true},
        {"one channel too many", "POST", "/api/v1/senders", senderBody("A", channels + 1), false},
        {"the longest source name", "PUT", "/api/v1/senders/Out/video", videoBody(QString(bytes, 'x')), true},
        {"a source name one byte too long", "PUT", "/api/v1/senders/Out/video",
         videoBody(QString(bytes - 4, 'x') + wide + "x"), false},
        {"a source name of wide characters within the bytes", "PUT", "/api/v1/senders/Out/video",
         videoBody(wide.repeated(bytes / 4)), true},
        {"the longest delay", "PUT", "/api/v1/senders/Out/delay", delayBody(delay), true},
        {"the longest delay back", "PUT", "/api/v1/senders/Out/delay", delayBody(-delay), true},
        {"a delay one too long", "PUT", "/api/v1/senders/Out/delay", delayBody(delay + 1), false},
        {"the last sender channel", "DELETE", "/api/v1/connections/Out/" + QByteArray::number(channels), {}, true},
        {"a sender channel past the last", "DELETE", "/api/v1/connections/Out/" + QByteArray::number(channels + 1), {},
         false},
        {"the lowest gain", "PATCH", "/api/v1/crosspoints", gainBody(RoutingRules::kGainMinDb), true},
        {"the highest gain", "PATCH", "/api/v1/crosspoints", gainBody(RoutingRules::kGainMaxDb), true},
        {"a gain past the highest", "PATCH", "/api/v1/crosspoints", gainBody(RoutingRules::kGainMaxDb + 0.05), false},
        {"the longest label", "PATCH", "/api/v1/senders/Out/channels/1", labelBody(wide.repeated(labels)), true},
        {"a label one too long", "PATCH", "/api/v1/senders/Out/channels/1", labelBody(wide.repeated(labels) + "x"),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RemoteRequest r = parse(c.method, c.target.constData(), c.body);
        // The negation gives true when there is no refusal, so both sides are plain booleans. The
        // text is printed for a row that should have been accepted, where it tells which rule
        // objected.
        EXPECT_EQ(!r.refusal, c.accepted) << r.refusal.message.toStdString();
    }
}

TEST(RemoteRequest, TheDescriptionNamesExactlyTheOperationsServed)
{
    // The macro has to expand to a string literal, since QStringLiteral takes nothing else. The
    // build has to supply it with the path of the description.
    QFile file(QStringLiteral(VELTRANE_OPENAPI_FILE));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Missing or unreadable JSON ends here as an empty object and not as an error. It still fails
    // the test, because the served routes then have no counterpart in the comparison at the end.
    const QJsonObject paths = QJsonDocument::fromJson(file.readAll()).object().value("paths").toObject();
    // Pairs of method and path template, such as GET with "/api/v1/senders". As both sides are
    // sets, neither the order of the document nor that of the route tables matters.
    std::set<std::pair<std::string, std::string>> described;
    // The keys under a path are its methods in lower case, raised here to match the routes. The
    // exception is "parameters", which OpenAPI allows beside them and which is no method.
    for (auto path = paths.begin(); path != paths.end(); ++path)
        for (const QString& key : path.value().toObject().keys())
            if (key != "parameters")
                described.emplace(key.toUpper().toStdString(), path.key().toStdString());
    std::set<std::pair<std::string, std::string>> served;
    for (const RemoteRequest::Route& route : RemoteRequest::routes()) {
        served.emplace(route.method, route.path);
        // And each is one the reader takes (parameters filled in).
        QByteArray target(route.path);
        // The order of the replacements does not matter, because the opening brace is part of each
        // pattern: "{channel}" is not found within "{senderChannel}". The name ends in .vltrnc so
        // that it also passes as a configuration's name.
        target.replace("{name}", "x.vltrnc").replace("{senderName}", "Out").replace("{senderChannel}", "1")
            .replace("{channel}", "1");
        const RemoteRequest r = parse(route.method, target.constData());
        SCOPED_TRACE(target.toStdString());
        // No body is sent, so a route that needs one may well refuse with 400. Only 404 and 405
        // would mean that the reader does not know the path or the method its own table lists.
        EXPECT_NE(r.refusal.status, 404);
        EXPECT_NE(r.refusal.status, 405);
    }
    // The tokens', locks' and scenes' routes are served beside the requests' reader.
    for (const auto* routes : {&TokenRoutes::routes(), &LockRoutes::routes(), &SceneRoutes::routes(), &DiscoveryRoutes::routes()})
        for (const RemoteRequest::Route& route : *routes)
            served.emplace(route.method, route.path);
    // Equality checks both directions: an operation served but not described fails, and so does
    // one described but not served.
    EXPECT_EQ(described, served);
}

// Every bound the description gives a client is the one the rules hold: a schema's maxima and
// minima, and the figures its texts quote.
TEST(RemoteRequest, TheDescriptionsBoundsAreTheRoutingRules)
{
    QFile file(QStringLiteral(VELTRANE_OPENAPI_FILE));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject description = QJsonDocument::fromJson(file.readAll()).object();
    const QJsonObject schemas = description.value("components").toObject().value("schemas").toObject();
    // Looks up one figure in a schema. A missing step on the way gives an empty object and at last
    // an undefined value, so a mistyped name does not crash but is reported by the check inside.
    const auto bound = [&](const char* schema, const char* property, const char* key) {
        const QJsonValue value =
            schemas.value(schema).toObject().value("properties").toObject().value(property).toObject().value(key);
        // An EXPECT, because a fatal assertion returns without a value and cannot stand in a
        // function that returns an int. It is needed besides the comparison: a missing bound reads
        // as 0, which would pass for the minimum of 0 that a new sender's channels have.
        EXPECT_TRUE(value.isDouble()) << schema << "." << property << " has no " << key;
        return value.toInt();
    };
    const int channels = RoutingRules::kMaxSenderChannels;
    const struct {
        const char* schema;
        const char* property;
        const char* key;
        // Taken from the rules' constants where there is one, so a changed limit fails here until
        // the description is changed with it.
        int rule;
    } cases[] = {
        {"Crosspoint", "sourceChannel", "minimum", 1},
        {"Crosspoint", "sourceChannel", "maximum", channels},
        {"Crosspoint", "senderChannel", "minimum", 1},
        {"Crosspoint", "senderChannel", "maximum", channels},
        {"Crosspoint", "sourceName", "maxLength", RoutingRules::kMaxSourceNameLength},
        {"Crosspoint", "senderName", "maxLength", RoutingRules::kMaxSenderNameLength},
        {"NewSender", "name", "maxLength", RoutingRules::kMaxSenderNameLength},
        {"NewSender", "channels", "minimum", 0},
        {"NewSender", "channels", "maximum", channels},
        {"Delay", "ms", "minimum", -RoutingRules::kMaxDelayMs},
        {"Delay", "ms", "maximum", RoutingRules::kMaxDelayMs},
        {"VideoSource", "sourceName", "maxLength", RoutingRules::kMaxSourceNameLength},
        {"SourceGuard", "sourceChannel", "maximum", channels},
        {"ChannelChange", "label", "maxLength", RoutingRules::kMaxLabelLength},
        {"SourceLabel", "label", "maxLength", RoutingRules::kMaxLabelLength},
        {"ListenTarget", "channel", "maximum", channels},
        {"ListenTarget", "name", "maxLength", RoutingRules::kMaxSourceNameLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.schema) + "." + c.property + "." + c.key);
        EXPECT_EQ(bound(c.schema, c.property, c.key), c.rule);
    }
    // A gain's range, wherever one is taken.
    for (const auto& [schema, property] : {std::pair {"Crosspoint", "gainDb"}, {"CrosspointChange", "gainDb"},
                                           {"ChannelChange", "faderDb"}}) {
        SCOPED_TRACE(std::string(schema) + "." + property);
        // A gain is described as a choice of forms, and the one with the range has to come first
        // in "oneOf". If the list is missing or reordered, the bounds read as 0 and the
        // comparisons show it.
        const QJsonObject number = schemas.value(schema).toObject().value("properties").toObject().value(property)
                                       .toObject().value("oneOf").toArray().at(0).toObject();
        EXPECT_EQ(number.value("minimum").toDouble(), RoutingRules::kGainMinDb);
        EXPECT_EQ(number.value("maximum").toDouble(), RoutingRules::kGainMaxDb);
    }
    // The sum of all senders' channels the service keeps to is said where senders are made.
    const QString made = QString::fromUtf8(QJsonDocument(description.value("paths").toObject().value("/api/v1/senders")
                                                             .toObject().value("post").toObject()).toJson());
    // Looks for the bare digits in the text of the whole operation, so the figure must be written
    // without separators: 1000 would not be found in "1,000".
    EXPECT_TRUE(made.contains(QString::number(RoutingRules::kMaxChannelsInAll))) << made.toStdString();
}

TEST(AccessToken, IsMadeOnceWithMode0600AndReadBackTheSame)
{
    QTemporaryDir dir;
    // The folder "remote" does not exist yet in the fresh temporary directory, so making the token
    // has to create it too.
    const QString path = dir.filePath("remote/token");
    QString error;
    const AccessToken made = AccessToken::loadOrCreate(path, &error);
    ASSERT_TRUE(made.isValid()) << error.toStdString();
    EXPECT_EQ(made.text().size(), 32);
    // Only the owner may read or write the file. The mode is checked on the finished file,
    // whatever way it was written.
    EXPECT_EQ(mode(path), 0600);
    const AccessToken again = AccessToken::loadOrCreate(path, &error);
    // The second call finds the file and must return its token unchanged. A new one at each start
    // would lock out the clients that hold the first.
    EXPECT_EQ(again.text(), made.text());
    // Another file, another token.
    EXPECT_NE(AccessToken::loadOrCreate(dir.filePath("other"), &error).text(), made.text());
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(dir.filePath("remote")).entryList(QDir::Files | QDir::Hidden), QStringList {"token"});

    EXPECT_TRUE(made.matches(made.text()));
    // The wrong candidates are derived from the real token, so they differ from it as little as
    // possible. The last digit becomes 1 if it was 0 and otherwise 0, so it is sure to change. A
    // token without letters equals its own upper case, and "x" stands in for that row.
    const struct {
        const char* what;
        QByteArray candidate;
    } wrong[] = {
        {"empty", ""},
        {"one short", made.text().left(31)},
        {"one more", made.text() + "0"},
        {"last digit", made.text().left(31) + (made.text().endsWith('0') ? "1" : "0")},
        {"upper case", made.text().toUpper() == made.text() ? "x" : made.text().toUpper()},
    };
    for (const auto& w : wrong) {
        SCOPED_TRACE(w.what);
        EXPECT_FALSE(made.matches(w.candidate));
    }
}

TEST(AccessToken, AFileOthersMayReadGetsANewTokenAndOneThatIsNoTokenIsRefused)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("token");
    QString error;
    const AccessToken first = AccessToken::loadOrCreate(path, &error);
    ASSERT_TRUE(first.isValid());
    // Must succeed for the rest to mean anything: with the mode still 0600 the same token would
    // rightly come back.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    const AccessToken replaced = AccessToken::loadOrCreate(path, &error);
    ASSERT_TRUE(replaced.isValid()) << error.toStdString();
    // Tightening the mode alone would not do, as others may have read the old token while the file
    // was open to them. The text has to change as well.
    EXPECT_NE(replaced.text(), first.text());
    EXPECT_EQ(mode(path), 0600);

    // The assertion leaves only this lambda and not the test. The file is closed, and so written
    // out, when f goes out of scope, before the caller goes on.
    const auto write = [](const QString& file, const QByteArray& text) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    const QString garbage = dir.filePath("garbage");
    // The mode is set to 0600 right after, so the content is the only reason left to refuse this
    // file.
    write(garbage, "not a token at all\n");
    ::chmod(QFile::encodeName(garbage).constData(), 0600);
    const QString link = dir.filePath("link");
    // The link points to a token file that is valid in itself, so a refusal can only be due to the
    // link.
    ASSERT_TRUE(QFile::link(path, link));
    const QString folder = dir.filePath("folder");
    ASSERT_TRUE(QDir().mkdir(folder));
    for (const QString& refused : {garbage, link, folder}) {
        SCOPED_TRACE(refused.toStdString());
        // The error is cleared for each path, or a message left by the one before would satisfy
        // the check that a text is given.
        error.clear();
        EXPECT_FALSE(AccessToken::loadOrCreate(refused, &error).isValid());
        EXPECT_FALSE(error.isEmpty());
    }
    // The file that was not a token is left as it was.
    QFile kept(garbage);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    // A refusal must not overwrite the file, which may be something else that the path was set to
    // by mistake.
    EXPECT_EQ(kept.readAll(), "not a token at all\n");
}

TEST(AuthThrottle, AnAddressIsRefusedAfterTooManyFailuresUntilItsWindowEnds)
{
    using namespace std::chrono_literals;
    AuthThrottle throttle(3, 60s);
    // The time is passed into each call, so the test moves through a minute by adding to t0 and
    // has no need to wait.
    const auto t0 = AuthThrottle::Clock::now();
    const QHostAddress a("192.0.2.1");
    const QHostAddress other("192.0.2.2");
    for (int i = 0; i < 3; ++i) {
        // Asked before each failure, with none, one and two counted so far: up to the limit of
        // three the address is not held back.
        EXPECT_EQ(throttle.blockedFor(a, t0).count(), 0);
        throttle.failed(a, t0 + 1s);
    }
    // The window starts with the first failure, at 1 s, and lasts 60 s, so it ends at 61 s. Asked
    // at 2 s, 59 s are left.
    EXPECT_EQ(throttle.blockedFor(a, t0 + 2s).count(), 59);
    EXPECT_EQ(throttle.blockedFor(other, t0 + 2s).count(), 0);
    // At 62 s the window that ended at 61 s no longer counts, though nothing was called to reset
    // it.
    EXPECT_EQ(throttle.blockedFor(a, t0 + 62s).count(), 0);
    // A fresh window after it.
    throttle.failed(a, t0 + 62s);
    // One failure in the new window does not block. Had the three old ones been kept, this fourth
    // would have.
    EXPECT_EQ(throttle.blockedFor(a, t0 + 63s).count(), 0);

    // IPv6 addresses count each alone: the neighbours on its /64 are not locked out with it.
    for (int i = 0; i < 3; ++i)
        throttle.failed(QHostAddress("2001:db8::1"), t0);
    // Three failures reach the limit for this address too. Only a wait above zero is asked for, as
    // the exact length is checked above.
    EXPECT_GT(throttle.blockedFor(QHostAddress("2001:db8::1"), t0).count(), 0);
    EXPECT_EQ(throttle.blockedFor(QHostAddress("2001:db8::9"), t0).count(), 0);
}
