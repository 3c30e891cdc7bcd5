// Finding IS-04 registries by DNS-SD through the Avahi daemon: the Registration API's services
// (_nmos-register._tcp, and _nmos-registration._tcp of older registries) browsed and resolved,
// those this node can use kept, best first.
#pragma once

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/thread-watch.h>

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

// Made and destroyed on the GUI thread, where `found` is called. Avahi's client and every
// callback of it run on the browser's own thread (Avahi's threaded poll); what they learn is
// posted to the GUI thread, so the GUI thread never waits on the daemon.
class RegistryBrowser : public QObject {
public:
    struct Registry {
        QString name;  // the service's instance name, printable
        QUrl url;      // http://address:port
        int pri = 0;
    };
    // What a service's TXT record says, read as untrusted: bounded, and only values this node
    // can use pass. An empty url: not usable (the reason is in `why`).
    static Registry accept(const QString& name, const QString& address, int port,
                           const std::map<QString, QString>& txt, bool development, QString* why);

    // `found`: every usable registry known, lowest pri first, each time the set changes.
    RegistryBrowser(bool development, std::function<void(std::vector<Registry>)> found, QObject* parent = nullptr);
    ~RegistryBrowser() override;

private:
    using Key = std::tuple<int, int, QString, QString, QString>;  // interface, protocol, name, type, domain
    static void clientChanged(AvahiClient* client, AvahiClientState state, void* self);
    static void browsed(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags flags, void* self);
    static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                         const char* host, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags flags, void* self);
    void browse(AvahiClient* client);
    void forgetAll();
    void post();

    const bool development_;
    const std::function<void(std::vector<Registry>)> found_;
    // The browser's thread only, after the constructor:
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    std::vector<AvahiServiceBrowser*> browsers_;
    std::map<Key, Registry> known_;
    bool unreachableLogged_ = false;
};
