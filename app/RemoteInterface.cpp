// The remote interface's place in the application.
#include "RemoteInterface.h"

#include "ui/EngineBridge.h"

#include <QCoreApplication>
#include <QDir>
#include <QHostAddress>
#include <QStandardPaths>

#if VELTRANE_WITH_REMOTE
#include "remote/AccessToken.h"
#include "remote/RemoteServer.h"
#include "remote/RemoteSettings.h"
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
constexpr const char* kTokenFileName = "remote-token";

// The same names the engine gives its data folder, so both folders sit under Tolvex/Veltrane.
void nameApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Tolvex"));
    QCoreApplication::setApplicationName(QStringLiteral("Veltrane"));
}

}  // namespace

namespace RemoteInterface {

QString configurationFolder()
{
    nameApplication();
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
}

QString settingsFilePath()
{
    return configurationFolder() + QLatin1Char('/') + QLatin1String(kSettingsFileName);
}

QString tokenFilePath()
{
    return configurationFolder() + QLatin1Char('/') + QLatin1String(kTokenFileName);
}

#if VELTRANE_WITH_REMOTE

namespace {

#if VELTRANE_WITH_NMOS
RemoteServer::MountedReply toServer(const NmosReply& answer)
{
    RemoteServer::MountedReply reply;
    reply.status = answer.status;
    if (!answer.body.isUndefined()) {
        // Any JSON value, a bare string or null too (an output's source id).
        const QByteArray wrapped = QJsonDocument(QJsonArray {answer.body}).toJson(QJsonDocument::Compact);
        reply.body = wrapped.mid(1, wrapped.size() - 2);
    }
    reply.allow = answer.allow;
    reply.waitFor = answer.waitFor;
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
        for (const QHostAddress& own : QNetworkInterface::allAddresses())
            if (!own.isLoopback() && !own.isLinkLocal() && own.protocol() == QAbstractSocket::IPv4Protocol) {
                address = own;
                break;
            }
    }
    settings.endpoint.host = address.toString();
    settings.endpoint.port = server.port();
    settings.endpoint.protocol = choice.tlsCertificate.empty() ? QStringLiteral("http") : QStringLiteral("https");
    if (!choice.registry.empty())
        settings.registry = QUrl(QString::fromStdString(choice.registry));
    auto* nmos = new NmosService(bridge, settings, &server);
    server.mount("/x-nmos/", [nmos](const RemoteServer::MountedRequest& request) {
        NmosRequest asked;
        asked.method = request.method;
        asked.body = request.body;
        for (const QByteArray& segment : request.path.split('/'))
            if (!segment.isEmpty())
                asked.segments << QUrl::fromPercentEncoding(segment);
        return toServer(nmos->handle(asked));
    });
}
#else
void mountNmos(RemoteServer&, EngineBridge&, const RemoteChoice&) {}
#endif

}  // namespace

bool builtIn()
{
    return true;
}

bool loadToken(QString* token, QString* error, bool mayWrite)
{
    // The folder is the user's alone: the token in it is a password.
    if (mayWrite && !QDir().mkpath(configurationFolder())) {
        *error = QStringLiteral("cannot make the folder ") + configurationFolder();
        return false;
    }
    QString reason;
    const AccessToken loaded = mayWrite ? AccessToken::loadOrCreate(tokenFilePath(), &reason)
                                        : AccessToken::readOnly(tokenFilePath(), &reason);
    if (!loaded.isValid()) {
        *error = reason.isEmpty() ? QStringLiteral("no token in ") + tokenFilePath() : reason;
        return false;
    }
    *token = QString::fromLatin1(loaded.text());
    return true;
}

std::unique_ptr<QObject> start(EngineBridge& bridge, const RemoteChoice& choice, QString* error)
{
    QDir().mkpath(configurationFolder());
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
    settings.tokenPath = tokenFilePath();
    auto server = std::make_unique<RemoteServer>(bridge, settings);
    if (!server->listen(error))
        return nullptr;
    mountNmos(*server, bridge, choice);
    // The window shows where to reach it and the token to give (the user's own screen).
    QString token;
    QString ignored;
    if (loadToken(&token, &ignored, false)) {
        const QHostAddress address = settings.address;
        const QString host = address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + address.toString() + "]"
                                                                                 : address.toString();
        const QString scheme = settings.tlsCertificatePath.isEmpty() ? QStringLiteral("http") : QStringLiteral("https");
        bridge.setRemoteAccess(QStringLiteral("Remote control at %1://%2:%3/ with the token %4")
                                   .arg(scheme, host, QString::number(server->port()), token));
    }
    return server;
}

#else

// Built without the remote/ library: the interface is named in the options but nothing serves it.
bool builtIn()
{
    return false;
}

bool loadToken(QString*, QString* error, bool)
{
    *error = QStringLiteral("this build has no remote interface");
    return false;
}

std::unique_ptr<QObject> start(EngineBridge&, const RemoteChoice&, QString* error)
{
    *error = QStringLiteral("this build has no remote interface");
    return nullptr;
}

#endif

}  // namespace RemoteInterface
