// The fixture of the in-process tests: a real server on a real abstract socket with a name of
// its own, its log captured, real peers through the client library, and at the end a check
// that every descriptor the test opened is closed again.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "LineLog.h"
#include "Process.h"
#include "QelClient.h"
#include "ServerProbe.h"
#include "SocketControlServer.h"

namespace Qel::Test {

extern bool privateNamespace;

// Skips a test that must own the real socket name when it cannot have a namespace of its own.
#define REQUIRE_PRIVATE_NAMESPACE()                                                    \
    do {                                                                               \
        if (!::Qel::Test::privateNamespace) {                                          \
            GTEST_SKIP() << "needs a private network namespace (run as root)";         \
        }                                                                              \
    } while (0)

int CountOpenFds();
std::string UniqueName();
Message RawRecord(uint32_t cmd, uint32_t type, uint8_t fill = 0);

class ServerTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    LineLog& Log() { return capture->Log(); }
    // Every line the server has logged so far is in Log() when this returns.
    void SyncLog() { capture->Sync(); }
    // A connected peer; fd, when given, receives the server's descriptor for it.
    Connection Peer(int* serverFd = nullptr);
    Connection Phone(int32_t ip, int32_t port, int* serverFd = nullptr);
    Connection Control(int* serverFd = nullptr);
    // Closes the peer and waits until the server has ended its connection.
    void Leave(Connection& peer, int serverFd);

    std::string name;
    int fdsBefore = 0;
    std::unique_ptr<StdoutCapture> capture;
    std::unique_ptr<SocketControlServer> server;
};

}  // namespace Qel::Test

