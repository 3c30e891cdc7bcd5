// One mapping-file restore on an engine that nothing clocks, judged: what it queued (taken out
// unapplied, its NDI senders released), what it said, and whether the route counts match the
// connections its batch puts in force. Shared by the bad-file table and the fuzz target.
#pragma once

#include "NdiLib.h"
#include "controller/RoutingEngine.h"
#include "records/NDISenderData.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class RestoreProbe {
public:
    struct Outcome {
        bool refused = false;
        std::string message;              // the critical line of a refusal
        size_t queued = 0;                // messages queued
        std::vector<std::string> senders; // the senders the batch adds, in order
        std::map<std::string, int> usage; // routes per source (see below), zeros left out
        std::vector<std::string> faults;  // what is wrong; empty when all is well
    };

    // Restores path on engine (GUI thread; nothing else queues meanwhile).
    static Outcome restore(RoutingEngine& engine, const std::string& path)
    {
        Outcome out;
        const std::map<std::string, int> before = usageOf(engine);
        {
            std::lock_guard<std::mutex> lock(mutex());
            lines().clear();
        }
        const QtMessageHandler previous = qInstallMessageHandler(&RestoreProbe::capture);
        engine.session().restoreSavedChannelMappings(path);
        qInstallMessageHandler(previous);
        {
            std::lock_guard<std::mutex> lock(mutex());
            for (const auto& [type, text] : lines())
                if (type == QtCriticalMsg)
                    out.message += text;
        }
        out.refused = !out.message.empty();
        std::deque<QueuedCommand> queued;
        if (out.refused) {
            queued = engine.commands().takeQueuedMessages();
        } else {
            // A file that is read is queued whole from the housekeeping thread, where its new
            // senders are made; taken out here unapplied.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < deadline) {
                std::deque<QueuedCommand> more = engine.commands().takeQueuedMessages();
                for (auto& message : more)
                    queued.push_back(std::move(message));
                if (!queued.empty() && queued.back().as<command::SendersInitialized>())
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        out.queued = queued.size();
        out.usage = usageOf(engine);

        std::map<std::string, int> inForce;
        std::set<std::string> added;
        for (QueuedCommand& message : queued) {
            const auto* made = message.as<command::SenderAdded>();
            if (!made || !made->data)
                continue;
            const std::string& name = made->data->name;
            NDISenderData& record = *made->data->record();
            if (record.sendInstance) {
                NDIlib_send_destroy(record.sendInstance);
                record.sendInstance = nullptr;
            }
            out.senders.push_back(name);
            const auto& channels = record.channels;
            if (size_t(record.audioFrame.no_channels) != channels.size())
                out.faults.push_back("sender " + name + ": buffer and mappings differ");
            if (!added.insert(name).second)
                continue;  // the engine keeps the first sender of a name
            for (const SenderChannel& channel : channels)
                for (const Crosspoint& input : channel.inputs) {
                    if (input.sourceChannel < 0 || input.sourceName.empty())
                        out.faults.push_back("sender " + name + ": a half-routed channel");
                    else
                        ++inForce[input.sourceName];
                }
        }

        // A refused file: the routing in force, which must not change. An accepted one: the
        // routes its batch puts in force (each source's route count once it is applied).
        if (!out.refused)
            out.usage = inForce;
        if (out.refused) {
            if (out.queued != 0)
                out.faults.push_back("a refused file queued " + std::to_string(out.queued) + " messages");
            if (out.usage != before)
                out.faults.push_back("a refused file changed the routing in force");
            for (unsigned char byte : out.message)
                if (byte < 0x20 || byte == 0x7F) {
                    out.faults.push_back("the message holds a control character");
                    break;
                }
            if (out.message.find("\xEF\xBF\xBD") != std::string::npos)
                out.faults.push_back("the message holds bytes that are not UTF-8");
        } else {
            // Besides its senders, a file's batch may mark a change of the source labels and of
            // the listen, once each.
            size_t marks = 0;
            for (QueuedCommand& message : queued)
                if (message.as<command::SourceLabelChanged>() || message.as<command::ListenChanged>())
                    ++marks;
            if (out.queued < 1 || !queued.back().as<command::SendersInitialized>() || marks > 2 ||
                out.queued != out.senders.size() + marks + 1)
                out.faults.push_back("the batch is not the senders, then initialised");
        }
        return out;
    }

private:
    static std::map<std::string, int> usageOf(RoutingEngine& engine)
    {
        std::lock_guard<std::mutex> lock(engine.blocks().queueMutex());
        std::map<std::string, int> usage;
        for (const auto& [sender, record] : engine.blocks().ndiSendersData())
            for (const SenderChannel& channel : record->channels)
                for (const Crosspoint& input : channel.inputs)
                    ++usage[input.sourceName];
        return usage;
    }

    static void capture(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().emplace_back(type, text.toUtf8().toStdString());
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<QtMsgType, std::string>>& lines()
    {
        static std::vector<std::pair<QtMsgType, std::string>> l;
        return l;
    }
};
