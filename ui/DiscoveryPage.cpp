// The window's dialog of NDI discovery's settings.
#include "DiscoveryPage.h"

#include <QJsonArray>

#include <string>
#include <vector>

namespace {

// Turns the three discovery lists into JSON and back. Both directions walk kFields by index and
// reach the matching list through listOf. A save checks the whole body first, then hands it to
// DiscoverySettings and answers with a newly built document.
constexpr const char* kRestart = "in force after a restart";
// The order is tied to listOf: 0 is groups, 1 extraIps, 2 discoveryServers. Another field also
// needs a branch there, a higher bound in both loops and a mention in the unknown-field text.
constexpr const char* kFields[] = {"groups", "extraIps", "discoveryServers"};

std::vector<std::string>& listOf(DiscoverySettings::Lists& lists, int index)
{
    return index == 0 ? lists.groups : index == 1 ? lists.extraIps : lists.discoveryServers;
}

// Taken by value because listOf needs a modifiable object. An empty list becomes an empty array,
// never a missing key, as listsFrom demands.
QJsonObject toJson(DiscoverySettings::Lists lists)
{
    QJsonObject object;
    for (int i = 0; i < 3; ++i) {
        QJsonArray items;
        for (const std::string& item : listOf(lists, i))
            items.append(QString::fromStdString(item));
        object.insert(QLatin1String(kFields[i]), items);
    }
    return object;
}

}  // namespace

DiscoveryPage::DiscoveryPage(DiscoverySettings& settings, QObject* parent) : QObject(parent), settings_(settings) {}

QJsonObject DiscoveryPage::document(const DiscoverySettings& settings)
{
    QJsonObject document {{"inForce", toJson(settings.inForce())}, {"note", QLatin1String(kRestart)}};
    DiscoverySettings::Lists saved;
    // A failed read costs only this part: inForce stays, and nextStartError stands in for
    // nextStart.
    const DiscoverySettings::Result read = settings.forNextStart(saved);
    if (read.outcome == DiscoverySettings::Result::Outcome::Saved)
        document.insert("nextStart", toJson(saved));
    else
        document.insert("nextStartError", QString::fromStdString(read.reason));
    return document;
}

QString DiscoveryPage::listsFrom(const QJsonObject& body, DiscoverySettings::Lists& out)
{
    // A field left out is not taken for "none", nor a misspelt one for a setting.
    for (auto field = body.begin(); field != body.end(); ++field) {
        bool known = false;
        for (const char* name : kFields)
            known = known || field.key() == QLatin1String(name);
        if (!known)
            return QStringLiteral("unknown field \"%1\" (known: groups, extraIps, discoveryServers)").arg(field.key());
    }
    // Collected locally so that out stays untouched on an error, even when groups was already read
    // and extraIps proves wrong.
    DiscoverySettings::Lists lists;
    for (int i = 0; i < 3; ++i) {
        const QJsonValue value = body.value(QLatin1String(kFields[i]));
        const QString wrong = QStringLiteral("\"%1\" must be an array of texts (empty for none)").arg(QLatin1String(kFields[i]));
        // A missing key yields an undefined value, which is no array: {"groups":[]} passes the
        // name check but is refused here at extraIps.
        if (!value.isArray())
            return wrong;
        for (const QJsonValue& item : value.toArray()) {
            if (!item.isString())
                return wrong;
            listOf(lists, i).push_back(item.toString().toStdString());
        }
    }
    out = lists;
    return {};
}

QJsonObject DiscoveryPage::settings()
{
    QJsonObject answer = document(settings_);
    answer.insert("ok", true);
    return answer;
}

QJsonObject DiscoveryPage::save(const QJsonObject& lists)
{
    DiscoverySettings::Lists read;
    if (const QString problem = listsFrom(lists, read); !problem.isEmpty())
        return {{"ok", false}, {"reason", problem}, {"refusal", "invalid"}};
    const DiscoverySettings::Result result = settings_.save(read);
    if (result.outcome != DiscoverySettings::Result::Outcome::Saved)
        return {{"ok", false},
                {"reason", QString::fromStdString(result.reason)},
                {"refusal", result.outcome == DiscoverySettings::Result::Outcome::Invalid ? "invalid" : "failed"}};
    // The saved lists are read back here; should that fail, the answer carries nextStartError
    // beside "saved":true.
    QJsonObject answer = document(settings_);
    answer.insert("ok", true);
    answer.insert("saved", true);
    return answer;
}
