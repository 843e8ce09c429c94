// The worker never waits on one peer: records are put together across readiness events, output
// a peer does not take waits in its queue, and every unfinished transfer has its bound.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "Fixture.h"

namespace Qel::Test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A good peer's round trip while bad peers do their worst: generous for a slow machine under
// the sanitizers, yet far below the transfer limit that a waiting worker would cost.
constexpr milliseconds PROMPT{MAX_TRANSFER_TIME_MS / 4};
// The server's side of a connection, shrunk so that a few records fill it and the rest queue.
constexpr int SMALL_SEND_BUFFER = 4096;

void ShrinkSendBuffer(int serverFd) {
    ASSERT_EQ(setsockopt(serverFd, SOL_SOCKET, SO_SNDBUF, &SMALL_SEND_BUFFER, sizeof(SMALL_SEND_BUFFER)), 0);
}

bool AllBytesAre(const uint8_t* bytes, std::size_t size, uint8_t value) {
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != value) {
            return false;
        }
    }
    return true;
}

// The worker's side without the worker, so that each piece of a record meets its own
// readiness event for certain.
TEST(Assembly, RecordsSplitAtEveryByteAreHandledWholeAndInOrder) {
    StdoutCapture capture;
    SocketControlServer server;
    ServerProbe::RunWithoutWorker(server);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    const int near = ends[0];  // the server closes it when it stops
    UniqueFd far(ends[1]);
    ServerProbe::AddClient(server, near, false);

    for (std::size_t split = 1; split < 2 * sizeof(Message); ++split) {
        SCOPED_TRACE("split at byte " + std::to_string(split));
        const auto fill = static_cast<uint8_t>(split);
        const Message first = RawRecord(2000, MSG_REQUEST_SYNC, fill);
        const Message second = RawRecord(2001, MSG_REQUEST_SYNC, static_cast<uint8_t>(~fill));
        uint8_t both[2 * sizeof(Message)];
        std::memcpy(both, &first, sizeof(Message));
        std::memcpy(both + sizeof(Message), &second, sizeof(Message));
        ASSERT_EQ(send(far.Get(), both, split, 0), static_cast<ssize_t>(split));
        ServerProbe::Arrive(server, near);
        ASSERT_EQ(send(far.Get(), both + split, sizeof(both) - split, 0), static_cast<ssize_t>(sizeof(both) - split));
        ServerProbe::Arrive(server, near);
        for (const Message* expected : {&first, &second}) {
            Message got;
            ASSERT_EQ(recv(far.Get(), &got, sizeof(got), MSG_DONTWAIT), static_cast<ssize_t>(sizeof(got)));
            EXPECT_EQ(got.cmd, expected->cmd);
            EXPECT_EQ(got.type, MSG_RESPONSE);
            EXPECT_EQ(std::memcmp(got.args, expected->args, MAX_ARGS_LEN), 0);
            EXPECT_EQ(std::memcmp(got.ret, expected->ret, MAX_RET_LEN), 0);
        }
        uint8_t extra;
        ASSERT_EQ(recv(far.Get(), &extra, 1, MSG_DONTWAIT), -1) << "nothing but the two responses";
    }
    server.DeInit();
}

// Fifty peers that stall mid-record and fifty that never read while stop bursts go out to
// them: a good peer's round trips stay prompt all along, the stalled ones end at their bound,
// and the deaf ones when their queues are full.
TEST_F(ServerTest, StallingAndDeafPeersCostAGoodPeerNothing) {
    constexpr int BAD = 50;
    constexpr int32_t DEAF_IP = 50;
    constexpr int32_t FIRST_PORT = 1000;
    // Each round queues this many stops for every deaf phone, whose socket holds only a few:
    // their queues overflow within a few rounds, long before the transfer limit, however slow
    // the machine.
    constexpr int STOPS_PER_ROUND = 64;
    Connection good = Peer();
    Connection control = Control();
    std::vector<Connection> deaf;
    std::vector<Message> stops;
    for (int i = 0; i < BAD; ++i) {
        int serverFd = -1;
        deaf.push_back(Phone(DEAF_IP, FIRST_PORT + i, &serverFd));
        ShrinkSendBuffer(serverFd);
        // Each its own command, since a range ends at the first phone that is gone.
        const int32_t port = FIRST_PORT + i;
        stops.insert(stops.end(), STOPS_PER_ROUND, ControlMessage(CONTROL_STOP, DEAF_IP, port, port, MSG_REQUEST_ASYNC));
    }
    std::vector<UniqueFd> stalled(BAD);
    const Message half = RawRecord(1, MSG_REQUEST_SYNC);
    const auto start = Clock::now();
    for (UniqueFd& fd : stalled) {
        ASSERT_TRUE(ConnectSocket(name, fd));
        ASSERT_EQ(send(fd.Get(), &half, sizeof(half) / 2, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(half) / 2));
    }

    const std::string timedOut = "read socket fail, errno: " + std::to_string(ETIMEDOUT);
    const std::string full = "write socket fail, errno: " + std::to_string(ENOBUFS);
    milliseconds slowest{0};
    int rounds = 0;
    Clock::duration stalledEndedAfter{};
    while (Clock::now() - start < WAIT_LIMIT) {
        const bool deafLeft = Log().Count(full) < BAD;
        const bool stalledLeft = Log().Count(timedOut) < BAD;
        if (!stalledLeft && stalledEndedAfter == Clock::duration{}) {
            stalledEndedAfter = Clock::now() - start;
        }
        if (!deafLeft && !stalledLeft) {
            break;
        }
        if (deafLeft) {
            ASSERT_TRUE(control.SendRecords(stops.data(), stops.size()));
            ASSERT_TRUE(control.Barrier());
        }
        const auto before = Clock::now();
        ASSERT_TRUE(good.Barrier(PROMPT * 4));
        slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(Clock::now() - before));
        ++rounds;
    }
    RecordProperty("slowest_round_trip_ms", static_cast<int>(slowest.count()));
    RecordProperty("rounds", rounds);
    EXPECT_LT(slowest, PROMPT) << "the slowest of " << rounds << " round trips";
    EXPECT_TRUE(Log().WaitForLine(timedOut, BAD));
    EXPECT_TRUE(Log().WaitForLine(full, BAD));
    EXPECT_GE(stalledEndedAfter, milliseconds(MAX_TRANSFER_TIME_MS)) << "a stalled peer was cut before its bound";
    EXPECT_TRUE(Log().WaitFor([&](const std::vector<std::string>& lines) {
        int ended = 0;
        for (const std::string& line : lines) {
            ended += line.rfind("Client disconnected ", 0) == 0;
        }
        return ended == 2 * BAD;
    }));
    EXPECT_TRUE(good.Barrier());
    EXPECT_TRUE(control.Barrier());
}

// Output that does not move for the transfer limit ends the connection, and the peer finds
// whole records before the end of its stream.
TEST_F(ServerTest, OutputThatDoesNotMoveEndsItsConnectionAtTheLimit) {
    int deafFd = -1;
    Connection deaf = Phone(60, 1, &deafFd);
    ShrinkSendBuffer(deafFd);
    Connection control = Control();
    constexpr int STOPS = 40;  // more than the shrunk socket takes, far fewer than a full queue
    // Before the first stop: the output's deadline is armed later, when the socket is full.
    const auto beforeQueued = Clock::now();
    for (int i = 0; i < STOPS; ++i) {
        ASSERT_TRUE(control.Control(CONTROL_STOP, 60, 1, 1));
    }
    EXPECT_TRUE(Log().WaitForLine("write socket fail, errno: " + std::to_string(ETIMEDOUT)));
    EXPECT_TRUE(Log().WaitForLine("Client disconnected " + std::to_string(deafFd)));
    EXPECT_GE(Clock::now() - beforeQueued, milliseconds(MAX_TRANSFER_TIME_MS));
    EXPECT_EQ(Log().Count("write socket fail, errno: " + std::to_string(ENOBUFS)), 0);
    int received = 0;
    Message got;
    while (deaf.Receive(got)) {
        EXPECT_EQ(got.cmd, CMD_STOP_CLIENT);
        EXPECT_EQ(got.type, MSG_REQUEST_ASYNC);
        ++received;
    }
    EXPECT_GT(received, 0);
    EXPECT_LT(received, STOPS);
}

// A request to a peer that shut its reading side fails at once, before a byte of it left: the
// stream is still in step, so the connection stays and the peer is still heard.
TEST_F(ServerTest, RequestToAPeerThatStoppedReadingFailsAndTheConnectionStays) {
    int phoneFd = -1;
    Connection phone = Phone(61, 7, &phoneFd);
    ASSERT_EQ(shutdown(phone.Fd(), SHUT_RD), 0);
    Connection control = Control();
    ASSERT_TRUE(control.Control(CONTROL_STOP, 61, 7, 7));
    EXPECT_TRUE(Log().WaitForLine("write socket fail, errno: " + std::to_string(EPIPE)));
    EXPECT_TRUE(Log().WaitForLine("Send SocketControlServer fail, cannot send message"));
    ASSERT_TRUE(phone.Report(5, 6));
    ClientStatsInfo entry;
    const auto deadline = Clock::now() + WAIT_LIMIT;
    do {
        ASSERT_TRUE(control.GetStats(61, entry));
    } while (entry.remain < 0 && Clock::now() < deadline);
    EXPECT_EQ(entry.port, 7);
    EXPECT_EQ(entry.stat1, 5u) << "the phone's report, not its disconnect marker";
    SyncLog();
    EXPECT_EQ(Log().Count("Client disconnected " + std::to_string(phoneFd)), 0);
}

// The server's own synchronous requests from another thread and the worker's responses share
// one connection whose socket takes little at a time: every record arrives whole.
TEST_F(ServerTest, RequestsFromAnotherThreadNeverInterleaveWithResponses) {
    int fd = -1;
    Connection peer = Peer(&fd);
    ShrinkSendBuffer(fd);
    constexpr int SERVER_REQUESTS = 40;
    constexpr int PEER_REQUESTS = 2000;
    constexpr int WINDOW = 64;
    std::atomic<int> answered{0};
    std::thread requester([&] {
        for (int i = 0; i < SERVER_REQUESTS; ++i) {
            Message response;
            if (ServerProbe::RequestSync(*server, fd, RawRecord(900, MSG_REQUEST_SYNC, static_cast<uint8_t>(i)),
                                         &response)) {
                ++answered;
            }
        }
    });
    int sent = 0;
    int responses = 0;
    int requests = 0;
    while (responses < PEER_REQUESTS || requests < SERVER_REQUESTS) {
        while (sent < PEER_REQUESTS && sent - responses < WINDOW) {
            ASSERT_TRUE(peer.Send(RawRecord(3000, MSG_REQUEST_SYNC, static_cast<uint8_t>(sent))));
            ++sent;
        }
        Message got;
        ASSERT_TRUE(peer.Receive(got, milliseconds(WAIT_LIMIT)));
        if (got.type == MSG_RESPONSE) {
            ASSERT_EQ(got.cmd, 3000u);
            ASSERT_TRUE(AllBytesAre(got.args, MAX_ARGS_LEN, static_cast<uint8_t>(responses))) << "response " << responses;
            ++responses;
        } else {
            ASSERT_EQ(got.type, MSG_REQUEST_SYNC);
            ASSERT_EQ(got.cmd, 900u);
            ASSERT_TRUE(AllBytesAre(got.args, MAX_ARGS_LEN, static_cast<uint8_t>(requests))) << "request " << requests;
            got.type = MSG_RESPONSE;
            ASSERT_TRUE(peer.Send(got));
            ++requests;
        }
    }
    requester.join();
    EXPECT_EQ(answered, SERVER_REQUESTS);
}

}  // namespace
}  // namespace Qel::Test
