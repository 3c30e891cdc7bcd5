// The remote tests' fixture: an engine with no clock of its own (its queue applied while a test
// waits, as at each block), its bridge, and a remote server on a free port of the loopback with
// its token and data folder in a private folder.
#pragma once

#include "RemoteServer.h"
#include "RemoteSettings.h"
#include "ui/EngineBridge.h"

#include "support/EventLoopWait.h"
#include "support/RemoteToken.h"
#include "support/RuntimeDir.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QString>

#include <memory>

class RemoteFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        gBlock = [this] {
            if (engineRuns)
                bridge.controller().processQueue();
        };
        bridge.controller().blocks().setFormat(48000, 512);
        ASSERT_TRUE(QDir().mkpath(dataFolder()));
        settings.address = QHostAddress::LocalHost;
        settings.port = 0;
        settings.dataFolder = dataFolder();
        settings.tokenPath = QString::fromStdString(dir.path()) + "/remote/token";
    }
    void TearDown() override { gBlock = nullptr; }

    // Starts the server (a test may change the settings first) and makes an administrator's
    // token, as the command line does.
    void start()
    {
        server = std::make_unique<RemoteServer>(bridge, settings);
        QString error;
        ASSERT_TRUE(server->listen(&error)) << error.toStdString();
        token = makeRemoteToken(settings);
        ASSERT_FALSE(token.isEmpty());
    }
    QString dataFolder() const { return QString::fromStdString(dir.path()) + "/configs"; }
    quint16 port() const { return server->port(); }

    RuntimeDir dir;
    EngineBridge bridge {RoutingEngine::Clock::None};
    // False: nothing applies the queue while a test waits, as when the engine stalls.
    bool engineRuns = true;
    RemoteSettings settings;
    std::unique_ptr<RemoteServer> server;
    QByteArray token;
};
