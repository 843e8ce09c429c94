#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "Fixture.h"

namespace Qel::Test {
namespace {

using std::chrono::steady_clock;

// ReadMessage and WriteMessage on both ends of a socket pair, with the log captured.
class Framing : public testing::Test {
protected:
    void SetUp() override {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        near = UniqueFd(ends[0]);
        far = UniqueFd(ends[1]);
    }
    int Read(Message& msg) { return ServerProbe::Read(server, near.Get(), msg); }
    int Write(const Message& msg) { return ServerProbe::Write(server, near.Get(), msg); }

    StdoutCapture capture;
    SocketControlServer server;
    UniqueFd near;
    UniqueFd far;
};

TEST_F(Framing, RecordGoesOverTheSocketInMemoryOrder) {
    Message msg = RawRecord(CMD_GET_STATS, MSG_RESPONSE);
    for (std::size_t i = 0; i < MAX_ARGS_LEN; ++i) {
        msg.args[i] = static_cast<uint8_t>(i);
    }
    for (std::size_t i = 0; i < MAX_RET_LEN; ++i) {
        msg.ret[i] = static_cast<uint8_t>(0xFF - i);
    }
    ASSERT_EQ(Write(msg), 0);
    uint8_t bytes[200];
    ASSERT_EQ(recv(far.Get(), bytes, sizeof(bytes), MSG_WAITALL), 200);
    const uint8_t head[] = {0xf7, 0x01, 0x00, 0x00, 0x15, 0x25, 0x02, 0x00};
    EXPECT_EQ(std::memcmp(bytes, head, sizeof(head)), 0);
    for (std::size_t i = 0; i < MAX_ARGS_LEN; ++i) {
        ASSERT_EQ(bytes[8 + i], i) << "args byte " << i;
    }
    for (std::size_t i = 0; i < MAX_RET_LEN; ++i) {
        ASSERT_EQ(bytes[136 + i], 0xFF - i) << "ret byte " << i;
    }
}

TEST_F(Framing, RecordInPiecesIsPutTogether) {
    Message sent = RawRecord(1, 2);
    for (std::size_t i = 0; i < MAX_ARGS_LEN; ++i) {
        sent.args[i] = static_cast<uint8_t>(i * 7);
    }
    // Odd-sized pieces from another thread, so that the reads meet a record still arriving.
    std::thread writer([&] {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&sent);
        for (std::size_t at = 0; at < sizeof(sent); at += 13) {
            ASSERT_GT(send(far.Get(), bytes + at, std::min<std::size_t>(13, sizeof(sent) - at), 0), 0);
        }
    });
    Message got = RawRecord(0, 0, 0xAA);
    EXPECT_EQ(Read(got), 0);
    writer.join();
    EXPECT_EQ(std::memcmp(&got, &sent, sizeof(sent)), 0);
}

TEST_F(Framing, EndOfStreamIsMinusNineWithoutALogLine) {
    struct Case {
        const char* name;
        std::size_t sentBytes;
    };
    for (const Case& c : {Case{"nothing sent", 0}, Case{"half a record", 100}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        const Message part = RawRecord(9, 9, 0x55);
        ASSERT_EQ(send(far.Get(), &part, c.sentBytes, 0), static_cast<ssize_t>(c.sentBytes));
        far.Reset();
        Message got = RawRecord(0, 0, 0);
        EXPECT_EQ(Read(got), -9);
    }
    capture.Finish();
    EXPECT_EQ(capture.Log().Raw(), "");
}

TEST_F(Framing, NegativeDescriptorIsRefusedWithoutACall) {
    Message msg = RawRecord(1, 1);
    EXPECT_EQ(ServerProbe::Read(server, -1, msg), -77);
    EXPECT_EQ(ServerProbe::Write(server, -1, msg), -9);
    capture.Finish();
    EXPECT_EQ(capture.Log().Raw(), "");
}

// With the broken-pipe signal at its default, a write to a closed peer would end the process;
// the write must fail with EPIPE instead.
TEST_F(Framing, WriteToAClosedPeerFailsWithEpipe) {
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    far.Reset();
    EXPECT_EQ(Write(RawRecord(1, 1)), -32);
    std::signal(SIGPIPE, previous);
    capture.Finish();
    EXPECT_EQ(capture.Log().Lines(), std::vector<std::string>{"write socket fail, errno: 32"});
}

TEST_F(Framing, StalledRecordTimesOut) {
    const Message part = RawRecord(9, 9);
    ASSERT_EQ(send(far.Get(), &part, 50, 0), 50);
    const auto start = steady_clock::now();
    Message got;
    EXPECT_EQ(Read(got), -ETIMEDOUT);
    const auto took = steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(MAX_TRANSFER_TIME_MS - 50));
    EXPECT_LT(took, std::chrono::milliseconds(MAX_TRANSFER_TIME_MS * 4));
    EXPECT_TRUE(capture.Log().WaitForLine("read socket fail, errno: 110"));
}

// A peer that stops reading: the write gives up at the limit and shuts the connection, so
// that the stream, now out of step, carries nothing more.
TEST_F(Framing, WriteToAPeerThatDoesNotReadTimesOutAndEndsTheStream) {
    const Message msg = RawRecord(1, 1);
    int written = 0;
    while (send(near.Get(), &msg, sizeof(msg), MSG_DONTWAIT) == static_cast<ssize_t>(sizeof(msg))) {
        ++written;
    }
    EXPECT_EQ(Write(msg), -ETIMEDOUT);
    EXPECT_TRUE(capture.Log().WaitForLine("write socket fail, errno: 110"));
    // The peer finds the records that went whole, then the end of the stream.
    Message got;
    for (int i = 0; i < written; ++i) {
        ASSERT_EQ(recv(far.Get(), &got, sizeof(got), MSG_WAITALL), static_cast<ssize_t>(sizeof(got)));
    }
    EXPECT_EQ(recv(far.Get(), &got, sizeof(got), 0), 0);
}

// ---------------------------------------------------------------------------------------------
// The same over a running server
// ---------------------------------------------------------------------------------------------

TEST_F(ServerTest, RecordsInPiecesAndTwoInOneWriteAreAnsweredInOrder) {
    Connection peer = Peer();
    Message first = RawRecord(1001, MSG_REQUEST_SYNC, 0x11);
    Message second = RawRecord(1002, MSG_REQUEST_SYNC, 0x22);
    uint8_t both[400];
    std::memcpy(both, &first, 200);
    std::memcpy(both + 200, &second, 200);
    // One byte at a time for the first record, then the second in one write with a third.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(send(peer.Fd(), both + i, 1, MSG_NOSIGNAL), 1);
    }
    Message third = RawRecord(1003, MSG_REQUEST_SYNC, 0x33);
    uint8_t pair[400];
    std::memcpy(pair, &second, 200);
    std::memcpy(pair + 200, &third, 200);
    ASSERT_EQ(send(peer.Fd(), pair, sizeof(pair), MSG_NOSIGNAL), 400);
    for (const Message* expected : {&first, &second, &third}) {
        Message got;
        ASSERT_TRUE(peer.Receive(got));
        EXPECT_EQ(got.cmd, expected->cmd);
        EXPECT_EQ(got.type, MSG_RESPONSE);
        EXPECT_EQ(std::memcmp(got.args, expected->args, MAX_ARGS_LEN), 0);
    }
}

// A peer that sends half a record and stalls holds the worker for the transfer limit at most:
// then its connection ends and everyone else is served again.
TEST_F(ServerTest, StalledPeerIsCutOffAndOthersGoOn) {
    int stalledFd = -1;
    Connection stalled = Peer(&stalledFd);
    Connection other = Peer();
    const Message part = RawRecord(1, MSG_REQUEST_SYNC);
    ASSERT_EQ(send(stalled.Fd(), &part, 120, MSG_NOSIGNAL), 120);
    EXPECT_TRUE(other.Barrier(std::chrono::milliseconds(MAX_TRANSFER_TIME_MS * 5)));
    EXPECT_TRUE(Log().WaitForLine("read socket fail, errno: 110"));
    EXPECT_TRUE(Log().WaitForLine("Client disconnected " + std::to_string(stalledFd)));
    Message got;
    EXPECT_EQ(stalled.Receive(got).code, Errc::ConnectionLost);
}

}  // namespace
}  // namespace Qel::Test
