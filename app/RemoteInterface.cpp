// The remote interface's place in the application.
#include "RemoteInterface.h"

#include "ui/EngineBridge.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QStandardPaths>

#include <cstdio>

#if VELTRANE_WITH_REMOTE
#include "remote/AccessToken.h"
#include "remote/RemoteServer.h"
#include "remote/RemoteSettings.h"
#include "remote/TokenStore.h"
#include "StoreTokenKeeper.h"

#include <cstdio>
#endif
#if VELTRANE_WITH_NMOS
#include "nmos/NmosService.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QUrl>
#endif

namespace {

constexpr const char* kSettingsFileName = "veltrane.conf";
// One letter apart from the next name: this is the old file with a single token, the next one the
// store that holds many, as hashes.
constexpr const char* kTokenFileName = "remote-token";
constexpr const char* kTokenStoreName = "remote-tokens";

// The same names the engine gives its data folder, so both folders sit under Tolvex/Veltrane.
void nameApplication()
{
    // Qt builds the per-application folders from these two names, so they must be set before
    // QStandardPaths is asked. Setting them again changes nothing.
    QCoreApplication::setOrganizationName(QStringLiteral("Tolvex"));
    QCoreApplication::setApplicationName(QStringLiteral("Veltrane"));
}

}  // namespace

namespace RemoteInterface {

QString configurationFolder()
{
    // Done on every call, so the path is the same whether or not the application has been named
    // yet.
    nameApplication();
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
}

QString settingsFilePath()
{
    return configurationFolder() + QLatin1Char('/') + QLatin1String(kSettingsFileName);
}

QString tokenStorePath()
{
    return configurationFolder() + QLatin1Char('/') + QLatin1String(kTokenStoreName);
}

QString legacyTokenFilePath()
{
    return configurationFolder() + QLatin1Char('/') + QLatin1String(kTokenFileName);
}

#if VELTRANE_WITH_REMOTE

namespace {

#if VELTRANE_WITH_NMOS
// Turns the NMOS service's answer into the server's own reply type.
RemoteServer::MountedReply toServer(const NmosReply& answer)
{
    RemoteServer::MountedReply reply;
    reply.status = answer.status;
    // Undefined means no body at all, which differs from JSON null: null is sent as the text
    // "null".
    if (!answer.body.isUndefined()) {
        // Any JSON value, a bare string or null too (an output's source id).
        const QByteArray wrapped = QJsonDocument(QJsonArray {answer.body}).toJson(QJsonDocument::Compact);
        // A QJsonDocument holds only an array or an object, so the value was wrapped in an array
        // and the two brackets are cut off here: ["abc"] becomes "abc" with its quotes, [7]
        // becomes 7.
        reply.body = wrapped.mid(1, wrapped.size() - 2);
    }
    reply.allow = answer.allow;
    reply.waitFor = answer.waitFor;
    // The answer may carry a function giving a later answer. It is captured by value, so it
    // outlives this one, and its result goes through the same conversion when the server calls it.
    if (answer.inForce)
        reply.inForce = [later = answer.inForce] { return toServer(later()); };
    return reply;
}

// The NMOS APIs under /x-nmos/ on the server, with its token; registration when the settings
// name a registry. The service is the server's child: it goes with it.
void mountNmos(RemoteServer& server, EngineBridge& bridge, const RemoteChoice& choice)
{
    NmosService::Settings settings;
    QHostAddress address(QString::fromStdString(choice.listen.host));
    // Listening on every address: the node is announced at the first one others reach.
    if (address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6 || address == QHostAddress::Any) {
        // Takes the first IPv4 address that is neither loopback nor link-local, even when
        // listening on the IPv6 wildcard. If there is none, the address stays as it was.
        for (const QHostAddress& own : QNetworkInterface::allAddresses())
            if (!own.isLoopback() && !own.isLinkLocal() && own.protocol() == QAbstractSocket::IPv4Protocol) {
                address = own;
                break;
            }
    }
    settings.endpoint.host = address.toString();
    // The port really bound, not the one asked for: with port 0 the two differ. The server must
    // therefore be listening before this function is called.
    settings.endpoint.port = server.port();
    settings.endpoint.protocol = choice.tlsCertificate.empty() ? QStringLiteral("http") : QStringLiteral("https");
    // Both words ask for a search instead of naming a registry, and "dns-sd-any" admits
    // development registries as well. Any other non-empty text is taken as the registry's URL; an
    // empty one sets neither.
    if (choice.registry == "dns-sd" || choice.registry == "dns-sd-any") {
        settings.lookForRegistry = true;
        settings.developmentRegistries = choice.registry == "dns-sd-any";
    } else if (!choice.registry.empty()) {
        settings.registry = QUrl(QString::fromStdString(choice.registry));
    }
    // Parented to the server, so the plain pointer captured by the handler below stays valid as
    // long as the server lives.
    auto* nmos = new NmosService(bridge, settings, &server);
    server.mount("/x-nmos/", [nmos](const RemoteServer::MountedRequest& request) {
        NmosRequest asked;
        asked.method = request.method;
        asked.body = request.body;
        // Split first, decoded afterwards, so an encoded slash stays inside its segment: "a%2Fb"
        // is one segment "a/b", not two. Empty pieces from leading, doubled or trailing slashes
        // are dropped.
        for (const QByteArray& segment : request.path.split('/'))
            if (!segment.isEmpty())
                asked.segments << QUrl::fromPercentEncoding(segment);
        return toServer(nmos->handle(asked));
    });
}
#else
// Lets start() call mountNmos() without a condition of its own.
void mountNmos(RemoteServer&, EngineBridge&, const RemoteChoice&) {}
#endif

}  // namespace

bool builtIn()
{
    return true;
}

// Runs one token command to its end and returns the process's exit code: 0 when done, 1 with the
// reason on stderr. Tokens and lists go to stdout, apart from the errors. The name counts for
// making and revoking, the role for making only.
int runTokenCommand(int kind, const std::string& name, const std::string& role)
{
    const auto fail = [](const QString& why) {
        std::fprintf(stderr, "veltrane: %s\n", why.toLocal8Bit().constData());
        return 1;
    };
    // The folder is the user's alone: the store in it admits whoever holds a token.
    if (!QDir().mkpath(configurationFolder()))
        return fail(QStringLiteral("cannot make the folder ") + configurationFolder());
    // Set on every run, so a folder made earlier with wider permissions is narrowed too.
    QFile::setPermissions(configurationFolder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ExeOwner);
    // The old single token is shown once more, as it is taken into the store: it stays the
    // administrator's key, now kept only as a hash.
    QString legacyText;
    // Has to come before the store is opened, which takes the old token in and keeps only its
    // hash. A failure to read it is no error here: legacyText just stays empty.
    if (kind == kShowToken) {
        QString ignored;
        const AccessToken legacy = AccessToken::readOnly(legacyTokenFilePath(), &ignored);
        if (legacy.isValid())
            legacyText = QString::fromLatin1(legacy.text());
    }
    TokenStore store(tokenStorePath(), legacyTokenFilePath());
    QString error;
    // Every command needs the store, so a failure to open it ends listing and revoking too.
    if (!store.open(&error))
        return fail(QStringLiteral("the remote-access tokens in %1: %2").arg(tokenStorePath(), error));
    const auto printToken = [](const QString& what, const QByteArray& token) {
        std::printf("%s (shown this once: it is kept only as a hash):\n%s\n", what.toLocal8Bit().constData(),
                    token.constData());
        return 0;
    };

    switch (kind) {
    case kShowToken: {
        // The old text is shown only when the opened store knows it; otherwise the command goes on
        // as if there had been no old token.
        if (!legacyText.isEmpty() && store.entryOf(legacyText.toLatin1()))
            return printToken(QStringLiteral("The remote-access token \"admin\", an administrator's"),
                              legacyText.toLatin1());
        // With any token in the store nothing new is made, so repeating --show-token does not add
        // administrators.
        if (!store.entries().empty())
            return fail(QStringLiteral("the remote-access tokens are kept as hashes and cannot be shown again: make "
                                       "another with --make-token NAME, see them with --list-tokens"));
        const QByteArray token = store.make(QStringLiteral("admin"), Caller::Role::Admin, &error);
        // An empty token is how the store reports failure; the reason is then in error.
        if (token.isEmpty())
            return fail(QStringLiteral("cannot make the remote-access token: ") + error);
        return printToken(QStringLiteral("The remote-access token \"admin\", an administrator's"), token);
    }
    case kMakeToken: {
        // A role that is not recognised falls back to operate. CommandLine has already checked the
        // word and filled in the default. The message below uses the same fallback, so the role
        // printed is the role stored.
        const std::optional<Caller::Role> chosen = TokenStore::roleOf(QString::fromStdString(role));
        const QString tokenName = QString::fromStdString(name);
        const QByteArray token = store.make(tokenName, chosen.value_or(Caller::Role::Operate), &error);
        if (token.isEmpty())
            return fail(QStringLiteral("cannot make the token: ") + error);
        return printToken(QStringLiteral("The remote-access token \"%1\", role %2")
                              .arg(tokenName, QLatin1String(Caller::roleName(chosen.value_or(Caller::Role::Operate)))),
                          token);
    }
    case kListTokens:
        // One token per line, name and role separated by a tab. An empty store prints nothing and
        // still counts as success.
        for (const TokenStore::Entry& entry : store.entries())
            std::printf("%s\t%s\n", entry.name.toLocal8Bit().constData(), Caller::roleName(entry.role));
        return 0;
    case kRevokeToken:
        if (!store.revoke(QString::fromStdString(name), &error))
            return fail(QStringLiteral("cannot revoke the token: ") + error);
        std::printf("The token \"%s\" is revoked\n", name.c_str());
        return 0;
    }
    // Reached only for a kind that matches no case above.
    return fail(QStringLiteral("no such token command"));
}

// Prepares the folder as runTokenCommand() does, so that the keeper can be asked for before any
// token command or start() has made it.
std::unique_ptr<TokenKeeper> tokenKeeper()
{
    QDir().mkpath(configurationFolder());
    QFile::setPermissions(configurationFolder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ExeOwner);
    return std::make_unique<StoreTokenKeeper>(tokenStorePath(), legacyTokenFilePath());
}

// Builds the settings, starts the server, then adds what depends on its port. The caller owns the
// returned object, and the interface lasts as long as it does. If listening fails, the result is
// null, the reason is in error and the server is destroyed on return.
std::unique_ptr<QObject> start(EngineBridge& bridge, const RemoteChoice& choice, DiscoverySettings& discovery,
                               QString* error)
{
    QDir().mkpath(configurationFolder());
    // The data folder asked for below depends on the names as well.
    nameApplication();
    RemoteSettings settings;
    settings.address = QHostAddress(QString::fromStdString(choice.listen.host));
    settings.port = choice.listen.port;
    settings.tlsCertificatePath = QString::fromStdString(choice.tlsCertificate);
    settings.tlsKeyPath = QString::fromStdString(choice.tlsKey);
    for (const std::string& origin : choice.origins)
        settings.origins << QString::fromStdString(origin);
    // The named files a remote client loads and saves sit beside the default mapping file.
    settings.dataFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    settings.tokenPath = legacyTokenFilePath();
    settings.tokenStorePath = tokenStorePath();
    auto server = std::make_unique<RemoteServer>(bridge, settings);
    // Set before the server listens, so no request can come in ahead of it.
    server->setDiscoverySettings(&discovery);
    if (!server->listen(error))
        return nullptr;
    // After listen(), because the NMOS endpoint announces the server's actual port.
    mountNmos(*server, bridge, choice);
    // Where to reach it; never a token, which every page would read (tokens are kept as hashes).
    const QHostAddress address = settings.address;
    // An IPv6 address needs brackets in a URL, or its colons would run into the port's: ::1 with
    // port 7474 reads [::1]:7474.
    const QString host =
        address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + address.toString() + "]" : address.toString();
    const QString scheme = settings.tlsCertificatePath.isEmpty() ? QStringLiteral("http") : QStringLiteral("https");
    bridge.setRemoteAccess(QStringLiteral("Remote control at %1://%2:%3/ (veltrane --make-token NAME gives a token)")
                               .arg(scheme, host, QString::number(server->port())));
    return server;
}

#else

// Built without the remote/ library: the interface is named in the options but nothing serves it.
bool builtIn()
{
    // Tells callers which build this is. The functions below keep the signatures of the full
    // build, so callers compile unchanged with either.
    return false;
}

int runTokenCommand(int, const std::string&, const std::string&)
{
    std::fputs("veltrane: this build has no remote interface\n", stderr);
    return 1;
}

std::unique_ptr<TokenKeeper> tokenKeeper()
{
    // Callers have to expect null here, where the full build returns a keeper.
    return nullptr;
}

// Fails in the same way as a server that cannot listen, null with a reason, so one error path
// serves both builds.
std::unique_ptr<QObject> start(EngineBridge&, const RemoteChoice&, DiscoverySettings&, QString* error)
{
    *error = QStringLiteral("this build has no remote interface");
    return nullptr;
}

#endif

}  // namespace RemoteInterface
