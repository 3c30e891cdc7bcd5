// Finding IS-04 registries by DNS-SD through the Avahi daemon.
#include "RegistryBrowser.h"

#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

#include <QDebug>
#include <QHostAddress>
#include <QMetaObject>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Each type gets a browser of its own. A registry announced under both has two entries in known_,
// which post() merges when their URLs are equal.
constexpr const char* kTypes[] = {"_nmos-register._tcp", "_nmos-registration._tcp"};
constexpr int kLongestValue = 64;   // any TXT value this node reads is far shorter
constexpr int kLongestName = 63;    // a DNS label
constexpr int kDevelopmentPri = 100;

// Text from the network goes into the log without control characters, and bounded.
QString printable(const char* text, int longest)
{
    // A UTF-8 character takes at most 4 bytes, so for 63 characters no more than 252 bytes are
    // read, even if the text is longer. The cut to the exact length comes after decoding.
    QString out = QString::fromUtf8(text, int(strnlen(text, size_t(longest) * 4))).left(longest);
    for (QChar& c : out)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    return out;
}

}  // namespace

// Decides whether an announced registry can be used. On success the result has a URL and a
// priority; on refusal the URL stays empty, which is what resolved() tests, and why, which must
// not be null, holds the first reason that applied.
RegistryBrowser::Registry RegistryBrowser::accept(const QString& name, const QString& address, int port,
                                                  const std::map<QString, QString>& txt, bool development,
                                                  QString* why)
{
    Registry registry;
    registry.name = name;
    // A missing key reads as an empty string. That refuses the registry for api_proto, api_ver and
    // pri, while a missing api_auth passes.
    const auto value = [&txt](const char* key) {
        const auto it = txt.find(QString::fromLatin1(key));
        return it == txt.end() ? QString() : it->second;
    };
    const QString proto = value("api_proto");
    // Split at the commas and compared item by item, so "v1.2,v1.3" is taken but "v1.30" is not
    // mistaken for v1.3.
    const QString versions = value("api_ver");
    const QString auth = value("api_auth");
    const QString pri = value("pri");
    bool priRead = false;
    // priRead tells a real 0 from text that is no number, for which toInt also returns 0. Without
    // the development setting, 99 is still taken and 100 is refused.
    const int priority = pri.toInt(&priRead);
    // Null when the text is not an IP address, which the last check refuses along with link-local
    // ones.
    const QHostAddress host(address);
    if (proto != QLatin1String("http"))
        *why = QStringLiteral("api_proto is not http");
    else if (!versions.split(QLatin1Char(',')).contains(QLatin1String("v1.3")))
        *why = QStringLiteral("api_ver does not list v1.3");
    else if (auth == QLatin1String("true"))
        *why = QStringLiteral("it asks for authorisation");
    else if (!priRead || pri.size() > 5 || priority < 0)
        *why = QStringLiteral("pri is not a number");
    else if (priority >= kDevelopmentPri && !development)
        *why = QStringLiteral("pri %1 is a development registry's").arg(priority);
    else if (host.isNull() || host.isLinkLocal() || port <= 0 || port > 65535)
        *why = QStringLiteral("its address is not one this node reaches");
    else {
        registry.pri = priority;
        QUrl url;
        url.setScheme(QStringLiteral("http"));
        url.setHost(host.toString());
        url.setPort(port);
        registry.url = url;
    }
    return registry;
}

// If the poll or the client cannot be made, the object stays but never calls found_. What was made
// until then is left to the destructor.
RegistryBrowser::RegistryBrowser(bool development, std::function<void(std::vector<Registry>)> found, QObject* parent)
    : QObject(parent), development_(development), found_(std::move(found))
{
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
        qWarning("DNS-SD: no registry is looked for: Avahi's poll could not be made");
        return;
    }
    int error = 0;
    // Not failing while the daemon is away: the client waits for it and browses once it is there.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &RegistryBrowser::clientChanged,
                               this, &error);
    if (!client_) {
        qWarning("DNS-SD: no registry is looked for: the Avahi daemon cannot be reached (%s)", avahi_strerror(error));
        return;
    }
    // Started only once the client is made, so the constructor needs no lock. From here on the
    // callbacks run on Avahi's thread, and browsers_ and known_ are touched only there until the
    // destructor has stopped it.
    avahi_threaded_poll_start(poll_);
    qInfo("DNS-SD: looking for an NMOS registry through the Avahi daemon");
}

RegistryBrowser::~RegistryBrowser()
{
    if (!poll_)
        return;
    // The order matters: first the thread, then the browsers, then the client, which would free
    // any browsers still attached to it, and last the poll the client runs on.
    avahi_threaded_poll_stop(poll_);  // the thread is joined: nothing of Avahi's runs after this
    for (AvahiServiceBrowser* browser : browsers_)
        avahi_service_browser_free(browser);
    if (client_)
        avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
}

// Browsing starts each time the daemon is running, and the list is dropped each time it is lost.
// unreachableLogged_ keeps this to one warning per outage and lets the return be logged only after
// one. Other states change nothing.
void RegistryBrowser::clientChanged(AvahiClient* client, AvahiClientState state, void* self)
{
    auto* browser = static_cast<RegistryBrowser*>(self);
    if (state == AVAHI_CLIENT_S_RUNNING) {
        if (browser->unreachableLogged_)
            qInfo("DNS-SD: the Avahi daemon answers again");
        browser->unreachableLogged_ = false;
        browser->browse(client);
    } else if (state == AVAHI_CLIENT_CONNECTING || state == AVAHI_CLIENT_FAILURE) {
        // The daemon went (or is not there yet): what it told is no longer known.
        if (!browser->unreachableLogged_)
            qWarning("DNS-SD: the Avahi daemon cannot be reached: waiting for it");
        browser->unreachableLogged_ = true;
        browser->forgetAll();
    }
}

// The running state can come more than once, for instance after the daemon restarts. Old browsers
// and entries go first, or each registry would be browsed twice and withdrawn ones would linger.
void RegistryBrowser::browse(AvahiClient* client)
{
    forgetAll();
    for (const char* type : kTypes) {
        // Browses every interface and both address families, in the default domain. If one type
        // fails, the other is still browsed.
        AvahiServiceBrowser* browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type,
                                                                 nullptr, AvahiLookupFlags(0),
                                                                 &RegistryBrowser::browsed, this);
        if (browser)
            browsers_.push_back(browser);
        else
            qWarning("DNS-SD: %s cannot be browsed (%s)", type, avahi_strerror(avahi_client_errno(client)));
    }
}

void RegistryBrowser::forgetAll()
{
    for (AvahiServiceBrowser* browser : browsers_)
        avahi_service_browser_free(browser);
    // Cleared so that neither the next call nor the destructor frees the same browsers again.
    browsers_.clear();
    // An empty list is posted only if something was known, so the first start and repeated losses
    // do not tell the owner the same thing again.
    if (!known_.empty()) {
        known_.clear();
        post();
    }
}

// A new service is only handed to a resolver here; it enters known_ once resolved() has accepted
// it. A removed one is taken out at once. Avahi's other events, apart from a failure, need no
// action.
void RegistryBrowser::browsed(AvahiServiceBrowser* avahiBrowser, AvahiIfIndex interface, AvahiProtocol protocol,
                              AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                              AvahiLookupResultFlags, void* self)
{
    auto* browser = static_cast<RegistryBrowser*>(self);
    if (event == AVAHI_BROWSER_NEW) {
        // Freed in its own callback, whatever it finds. The address asked for is of the family the
        // service was seen on: a host's other family may not be where the registry listens.
        if (!avahi_service_resolver_new(avahi_service_browser_get_client(avahiBrowser), interface, protocol, name, type,
                                        domain, protocol, AvahiLookupFlags(0), &RegistryBrowser::resolved,
                                        browser))
            qWarning().noquote() << "DNS-SD: the registry" << printable(name, kLongestName) << "cannot be resolved";
    } else if (event == AVAHI_BROWSER_REMOVE) {
        // Built exactly as in resolved(), including the cleaned and shortened name and domain. If
        // the two differed, the entry would not be found and a withdrawn registry would stay in
        // the list.
        const Key key {interface, protocol, printable(name, kLongestName), QString::fromUtf8(type),
                       printable(domain, kLongestName)};
        // Nothing is erased when the registry was refused or never resolved, and then the list has
        // not changed and is not posted.
        if (browser->known_.erase(key)) {
            qInfo().noquote() << "DNS-SD: the registry" << std::get<2>(key) << "is withdrawn";
            browser->post();
        }
    } else if (event == AVAHI_BROWSER_FAILURE) {
        qWarning("DNS-SD: browsing failed (%s)",
                 avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(avahiBrowser))));
    }
}

// Runs on Avahi's thread with the outcome of one resolver. The TXT pairs are gathered, accept()
// judges them, and a usable registry is stored and posted. Every path reaches the end, where the
// resolver is freed.
void RegistryBrowser::resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                               AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                               const char*, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                               AvahiLookupResultFlags, void* self)
{
    auto* browser = static_cast<RegistryBrowser*>(self);
    const QString shown = printable(name, kLongestName);
    if (event == AVAHI_RESOLVER_FOUND && address) {
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        std::map<QString, QString> pairs;
        for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
            char* key = nullptr;
            char* value = nullptr;
            size_t size = 0;
            if (avahi_string_list_get_pair(item, &key, &value, &size) != 0)
                continue;
            // The value is null for a key without "=". Such pairs and overlong ones are left out,
            // so accept() sees them as missing. Keys are lowered because DNS-SD does not tell
            // their case apart, and the size is passed because the value is counted bytes.
            if (value && size <= size_t(kLongestValue) && strlen(key) <= size_t(kLongestValue))
                pairs[QString::fromUtf8(key).toLower()] = QString::fromUtf8(value, int(size));
            // Both strings belong to this code once the pair is split, so they are freed whether
            // or not the pair was kept.
            avahi_free(key);
            avahi_free(value);
        }
        QString why;
        Registry registry = accept(shown, QString::fromLatin1(text), port, pairs, browser->development_, &why);
        // Interface and protocol are part of the key, so a service seen on two interfaces has two
        // entries, and losing one leaves the other.
        const Key key {interface, protocol, shown, QString::fromUtf8(type), printable(domain, kLongestName)};
        if (registry.url.isEmpty()) {
            qInfo().noquote() << "DNS-SD: the registry" << shown << "is not used:" << why;
        } else {
            qInfo().noquote() << "DNS-SD: found the registry" << shown << "at" << registry.url.toString() << "pri"
                              << registry.pri;
            // The same service resolved again replaces its earlier entry, with its new address or
            // priority.
            browser->known_[key] = std::move(registry);
            browser->post();
        }
    } else {
        qWarning().noquote() << "DNS-SD: the registry" << shown << "cannot be resolved";
    }
    avahi_service_resolver_free(resolver);
}

// Sends the whole list, not the change, so the receiver can simply replace what it had. An empty
// list means no registry is left.
void RegistryBrowser::post()
{
    std::vector<Registry> usable;
    for (const auto& [key, registry] : known_)
        if (std::none_of(usable.begin(), usable.end(), [&](const Registry& r) { return r.url == registry.url; }))
            usable.push_back(registry);  // one service seen on several interfaces is one registry
    // A lower pri is better: pri 10 named "b" comes before pri 20 named "a". Equal ones go by
    // name, so the order does not hang on which was found first.
    std::stable_sort(usable.begin(), usable.end(), [](const Registry& a, const Registry& b) {
        return a.pri != b.pri ? a.pri < b.pri : a.name < b.name;
    });
    // Queued so that found_ runs on the thread this object belongs to and not on Avahi's. The call
    // carries its own copy of the list, as known_ may change before it runs, and Qt drops it if
    // the object is destroyed first.
    QMetaObject::invokeMethod(this, [this, usable = std::move(usable)] { found_(usable); }, Qt::QueuedConnection);
}
