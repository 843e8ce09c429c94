#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "Fixture.h"

namespace Qel::Test {
namespace {

TEST_F(ServerTest, ConnectAndDisconnectAreLoggedWithTheDescriptor) {
    int fd = -1;
    {
        Connection peer = Peer(&fd);
        EXPECT_TRUE(peer.Barrier());
    }
    EXPECT_TRUE(Log().WaitForLine("Client disconnected " + std::to_string(fd)));
    EXPECT_EQ(Log().Count("New client connected " + std::to_string(fd)), 1);
}

TEST_F(ServerTest, PeerThatClosesAtOnceEndsItsConnectionOnce) {
    UniqueFd fd;
    ASSERT_TRUE(ConnectSocket(name, fd));
    const std::string line = Log().WaitForPrefix("New client connected ");
    ASSERT_FALSE(line.empty());
    fd.Reset();
    const std::string disconnected = "Client disconnected " + line.substr(21);
    EXPECT_TRUE(Log().WaitForLine(disconnected));
    // A second peer round trip lets any duplicate end of the first show up before counting.
    Connection peer = Peer();
    EXPECT_TRUE(peer.Barrier());
    SyncLog();
    EXPECT_EQ(Log().Count(disconnected), 1);
}

// Descriptors are reused; a connection that gets the descriptor of an ended one must start
// from a blank record, not from its predecessor's announcement.
TEST_F(ServerTest, ReusedDescriptorStartsFromABlankRecord) {
    int firstFd = -1;
    {
        Connection first = Phone(77, 88, &firstFd);
    }
    ASSERT_TRUE(Log().WaitForLine("Client disconnected " + std::to_string(firstFd)));
    int secondFd = -1;
    Connection second = Peer(&secondFd);
    ASSERT_EQ(secondFd, firstFd);
    ASSERT_TRUE(second.Report(3, 4));
    ASSERT_TRUE(second.Barrier());
    server->DeInit();
    auto& stats = ServerProbe::Stats(*server);
    ASSERT_EQ(stats[0].count(0), 1u) << "the report of the new connection is filed under ip 0, port 0";
    EXPECT_EQ(stats[0][0].stat1, 3u);
    EXPECT_EQ(stats[77].count(88), 1u) << "the first connection left its marker";
    EXPECT_EQ(stats[77][88].stat1, UINT32_MAX);
}

// Out of descriptors, the server logs the failed accept once, stops watching the listening
// socket instead of spinning on it, keeps serving its connections, and takes the waiting peer
// in as soon as a connection ends.
TEST(Executable, AcceptOutOfDescriptorsDoesNotSpin) {
    REQUIRE_PRIVATE_NAMESPACE();
    // 0, 1, 2, the epoll instance, the exit and wake events and the listening socket: room
    // for two.
    auto server = StartServer([] {
        rlimit limit{9, 9};
        setrlimit(RLIMIT_NOFILE, &limit);
    });
    ASSERT_TRUE(server);
    Connection first;
    Connection second;
    ASSERT_TRUE(first.Connect());
    ASSERT_TRUE(second.Connect());
    ASSERT_TRUE(first.Barrier());
    ASSERT_TRUE(second.Barrier());
    Connection waiting;
    ASSERT_TRUE(waiting.Connect());  // lands in the backlog; the server cannot take it
    ASSERT_TRUE(server->Out().WaitForLine("Fail to accept new client: 24"));

    const long before = server->CpuTicks();
    // Long enough for the one-second retry to come round twice.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_LE(server->CpuTicks() - before, 5) << "clock ticks while out of descriptors";
    EXPECT_EQ(server->Out().Count("Fail to accept new client: 24"), 1);
    EXPECT_TRUE(first.Barrier()) << "connections are served all the while";

    second.Close();
    EXPECT_TRUE(waiting.Barrier()) << "the waiting peer is taken in once a descriptor is free";
    EXPECT_EQ(server->Out().Count("Fail to accept new client: 24"), 1);
}

}  // namespace
}  // namespace Qel::Test
