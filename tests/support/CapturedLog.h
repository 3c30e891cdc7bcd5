// The log lines of the process, captured by a test.
#pragma once

#include <QString>
#include <QtGlobal>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Every log line of the process while it lives.
class CapturedLog {
public:
    CapturedLog()
    {
        instance = this;
        previous = qInstallMessageHandler(&CapturedLog::handle);
    }
    ~CapturedLog()
    {
        qInstallMessageHandler(previous);
        instance = nullptr;
    }
    std::vector<std::pair<QtMsgType, std::string>> lines()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }
    int count(QtMsgType type, const std::string& text)
    {
        int n = 0;
        for (const auto& [t, line] : lines())
            n += t == type && line.find(text) != std::string::npos;
        return n;
    }
    // The first line of that type holding the text, or an empty one.
    std::string first(QtMsgType type, const std::string& text)
    {
        for (const auto& [t, line] : lines())
            if (t == type && line.find(text) != std::string::npos)
                return line;
        return {};
    }
    std::string all()
    {
        std::string text;
        for (const auto& entry : lines())
            text += entry.second + "\n";
        return text;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        if (!instance)
            return;
        std::lock_guard<std::mutex> lock(instance->mutex);
        instance->captured.emplace_back(type, message.toStdString());
    }
    static inline CapturedLog* instance = nullptr;
    QtMessageHandler previous = nullptr;
    std::mutex mutex;
    std::vector<std::pair<QtMsgType, std::string>> captured;
};
