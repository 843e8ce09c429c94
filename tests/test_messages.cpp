#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "Fixture.h"

namespace Qel::Test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST_F(ServerTest, UnhandledSyncRequestComesBackUnchangedButForItsType) {
    Connection peer = Peer();
    for (const uint32_t cmd : {0u, 225u, 501u, 504u}) {
        SCOPED_TRACE(cmd);
        Message sent = RawRecord(cmd, MSG_REQUEST_SYNC);
        for (std::size_t i = 0; i < MAX_ARGS_LEN; ++i) {
            sent.args[i] = static_cast<uint8_t>(i + cmd);
        }
        std::memset(sent.ret, 0x5A, MAX_RET_LEN);
        ASSERT_TRUE(peer.Send(sent));
        Message got;
        ASSERT_TRUE(peer.Receive(got));
        Message expected = sent;
        expected.type = MSG_RESPONSE;
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof(got)), 0);
    }
    SyncLog();
    EXPECT_EQ(Log().Size(), 1u) << "only the connect line: unhandled codes log nothing";
}

// The synchronous request behind each case is a barrier: if anything had come back for the
// case, it would arrive before the barrier's response.
TEST_F(ServerTest, RecordsThatGetNoAnswer) {
    struct Case {
        const char* name;
        Message record;
        const char* line;
    };
    const Case cases[] = {
        {"asynchronous request", RawRecord(0, MSG_REQUEST_ASYNC), nullptr},
        {"type 0", RawRecord(1, 0), "discard invalid message type: 0"},
        {"type 0x22516", RawRecord(1, 0x22516), "discard invalid message type: 22516"},
        {"response nobody waits for", RawRecord(1, MSG_RESPONSE), "No valid request, discard unknown response message"},
    };
    Connection peer = Peer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyncLog();
        const std::size_t before = Log().Size();
        ASSERT_TRUE(peer.Send(c.record));
        Message barrier = RawRecord(4242, MSG_REQUEST_SYNC);
        ASSERT_TRUE(peer.Send(barrier));
        Message got;
        ASSERT_TRUE(peer.Receive(got));
        EXPECT_EQ(got.cmd, 4242u);
        EXPECT_EQ(got.type, MSG_RESPONSE);
        SyncLog();
        EXPECT_EQ(Log().Size() - before, c.line ? 1u : 0u);
        if (c.line) {
            EXPECT_EQ(Log().Count(c.line), 1);
        }
    }
}

TEST_F(ServerTest, PeerGoneBeforeItsResponseEndsTheConnection) {
    int fd = -1;
    Connection peer = Peer(&fd);
    ASSERT_TRUE(peer.Send(RawRecord(1, MSG_REQUEST_SYNC)));
    peer.Close();
    EXPECT_TRUE(Log().WaitForLine("Client disconnected " + std::to_string(fd)));
    // Either the response write failed first, or the read met the end of the stream first;
    // a write failure always comes with both of its lines.
    SyncLog();
    EXPECT_EQ(Log().Count("write socket fail, errno: 32"),
              Log().Count("Recv SocketControlServer fail, cannot send return message"));
}

// ---------------------------------------------------------------------------------------------
// The server's own requests
// ---------------------------------------------------------------------------------------------

class SyncRequest : public ServerTest {
protected:
    // Starts a synchronous request to the peer behind fd on another thread and waits until
    // the peer has it.
    std::future<bool> Deliver(int fd, Connection& peer, Message* response = nullptr) {
        const Message request = Request();
        auto result = std::async(std::launch::async, [this, fd, request, response] {
            return ServerProbe::RequestSync(*server, fd, request, response);
        });
        Message got;
        EXPECT_TRUE(peer.PollServerRequest(got, milliseconds(WAIT_LIMIT)));
        EXPECT_EQ(got.cmd, request.cmd);
        EXPECT_EQ(got.type, MSG_REQUEST_SYNC);
        return result;
    }
    // What the request came to; it must come within the bound.
    static bool Outcome(std::future<bool>& result) {
        EXPECT_EQ(result.wait_for(WAIT_LIMIT), std::future_status::ready);
        return result.get();
    }
    static Message Request() {
        Message msg = RawRecord(900, MSG_REQUEST_SYNC);
        for (std::size_t i = 0; i < MAX_ARGS_LEN; ++i) {
            msg.args[i] = static_cast<uint8_t>(i);
        }
        return msg;
    }
};

TEST_F(SyncRequest, ResponseHandsOverItsResultOnly) {
    int fd = -1;
    Connection peer = Peer(&fd);
    Message response;
    auto result = Deliver(fd, peer, &response);
    Message answer = RawRecord(777, MSG_RESPONSE, 0xEE);  // other cmd and args: not compared
    for (std::size_t i = 0; i < MAX_RET_LEN; ++i) {
        answer.ret[i] = static_cast<uint8_t>(100 + i);
    }
    ASSERT_TRUE(peer.Send(answer));
    ASSERT_TRUE(Outcome(result));
    const Message request = Request();
    EXPECT_EQ(response.cmd, request.cmd);
    EXPECT_EQ(response.type, request.type);
    EXPECT_EQ(std::memcmp(response.args, request.args, MAX_ARGS_LEN), 0);
    EXPECT_EQ(std::memcmp(response.ret, answer.ret, MAX_RET_LEN), 0);
}

TEST_F(SyncRequest, NoResponseFailsAtTheDeadlineAndALateOneIsStillTakenIn) {
    int fd = -1;
    Connection peer = Peer(&fd);
    const auto start = steady_clock::now();
    auto result = Deliver(fd, peer);
    EXPECT_FALSE(Outcome(result));
    EXPECT_GE(steady_clock::now() - start, std::chrono::seconds(MAX_WAIT_RESPONSE_TIME) - milliseconds(50));
    SyncLog();
    EXPECT_EQ(Log().Count("Fail to receive remote response"), 1);
    // The request is still marked as waiting: its late response is taken, not discarded.
    ASSERT_TRUE(peer.Send(RawRecord(900, MSG_RESPONSE)));
    ASSERT_TRUE(peer.Barrier());
    SyncLog();
    EXPECT_EQ(Log().Count("No valid request, discard unknown response message"), 0);
}

// The end of the server, or of the connection, ends the wait at once. The connection's record
// goes with the connection: the waiter must never read it again (AddressSanitizer watches).
TEST_F(SyncRequest, StopOrConnectionEndEndsTheWaitAtOnce) {
    struct Case {
        const char* name;
        bool stopServer;
        const char* line;
    };
    for (const Case& c : {Case{"server stops", true, "SocketControlServer interrupted by deinit"},
                          Case{"connection ends", false, "Fail to receive remote response"}}) {
        SCOPED_TRACE(c.name);
        int fd = -1;
        Connection peer = Peer(&fd);
        const auto start = steady_clock::now();
        auto result = Deliver(fd, peer);
        if (c.stopServer) {
            ASSERT_EQ(server->DeInit(), 0);
        } else {
            Leave(peer, fd);
        }
        EXPECT_FALSE(Outcome(result));
        EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(MAX_WAIT_RESPONSE_TIME));
        SyncLog();
        EXPECT_EQ(Log().Count(c.line), 1);
        if (c.stopServer) {
            ASSERT_EQ(server->Init(name), 0);
        }
    }
}

// Two requests wait at once on two connections; the second connection answers first, then the
// first. Each waiter must return when its own response arrives, not at its deadline.
TEST_F(SyncRequest, EveryWaiterReturnsWithItsOwnResponse) {
    int fdA = -1;
    int fdB = -1;
    Connection peerA = Peer(&fdA);
    Connection peerB = Peer(&fdB);
    const auto start = steady_clock::now();
    auto resultA = Deliver(fdA, peerA);
    auto resultB = Deliver(fdB, peerB);
    ASSERT_TRUE(peerB.Send(RawRecord(900, MSG_RESPONSE)));
    EXPECT_TRUE(Outcome(resultB));
    ASSERT_TRUE(peerA.Send(RawRecord(900, MSG_RESPONSE)));
    EXPECT_TRUE(Outcome(resultA));
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(MAX_WAIT_RESPONSE_TIME) / 2)
        << "a waiter slept to its deadline";
}

TEST_F(ServerTest, AsyncRequestAfterDeInitSendsNothing) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd near(ends[0]);
    UniqueFd far(ends[1]);
    ASSERT_EQ(server->DeInit(), 0);
    ClientInfo info;
    EXPECT_FALSE(server->RequestAsync(near.Get(), info, CMD_STOP_CLIENT));
    EXPECT_TRUE(Log().WaitForLine("SocketControlServer fail: invalid status"));
    uint8_t byte;
    EXPECT_EQ(recv(far.Get(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(ServerTest, AsyncRequestCarriesItsCommandAndPackedArguments) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd near(ends[0]);
    UniqueFd far(ends[1]);
    ClientInfo info;
    ASSERT_TRUE(server->RequestAsync(near.Get(), info, 600, uint64_t{0x1122334455667788}, int32_t{-5}));
    Message got;
    ASSERT_EQ(recv(far.Get(), &got, sizeof(got), MSG_WAITALL), static_cast<ssize_t>(sizeof(got)));
    EXPECT_EQ(got.cmd, 600u);
    EXPECT_EQ(got.type, MSG_REQUEST_ASYNC);
    EXPECT_EQ(ReadArg<int32_t>(got.args, 0), -5);
    EXPECT_EQ(ReadArg<uint64_t>(got.args, 8), 0x1122334455667788u);
}

}  // namespace
}  // namespace Qel::Test

namespace Qel::Test {
namespace {

// A response that arrives just as the wait runs out: either it is taken (true) or the wait has
// ended (false, with its line), never both, never neither.
TEST_F(SyncRequest, ResponseAtTheDeadlineIsTakenOrTimedOutCleanly) {
    int fd = -1;
    Connection peer = Peer(&fd);
    const auto start = steady_clock::now();
    auto result = Deliver(fd, peer);
    // Aim the response at the deadline itself: the race is the point of this test.
    std::this_thread::sleep_until(start + std::chrono::seconds(MAX_WAIT_RESPONSE_TIME) - milliseconds(1));
    ASSERT_TRUE(peer.Send(RawRecord(900, MSG_RESPONSE)));
    const bool answered = Outcome(result);
    ASSERT_TRUE(peer.Barrier());
    SyncLog();
    EXPECT_EQ(Log().Count("Fail to receive remote response"), answered ? 0 : 1);
    EXPECT_EQ(Log().Count("No valid request, discard unknown response message"), 0);
}

// Stopping the server while a peer keeps it busy: the loop ends, the peer sees its connection
// end, and nothing is touched after it is gone (ThreadSanitizer and AddressSanitizer watch).
TEST_F(ServerTest, DeInitWhileRecordsFlow) {
    Connection peer = Peer();
    std::atomic<int> answered{0};
    std::thread busy([&] {
        while (peer.Barrier(milliseconds(WAIT_LIMIT))) {
            ++answered;
        }
    });
    const auto deadline = steady_clock::now() + WAIT_LIMIT;
    while (answered < 100 && steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(server->DeInit(), 0);
    busy.join();
    EXPECT_EQ(server->DeInit(), -2);
}

}  // namespace
}  // namespace Qel::Test
