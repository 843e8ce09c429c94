#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "Fixture.h"

namespace Qel::Test {
namespace {

using std::chrono::milliseconds;

class Control : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        control = ServerTest::Control();
    }
    void TearDown() override {
        control.Close();
        ServerTest::TearDown();
    }
    // Sends the command and gives back the lines it logged.
    std::vector<std::string> Run(int32_t kind, int32_t ip, int32_t from, int32_t to) {
        SyncLog();
        const std::size_t before = Log().Size();
        const Message sent = ControlMessage(kind, ip, from, to);
        Message got = sent;
        EXPECT_TRUE(control.Request(got));
        EXPECT_EQ(std::memcmp(got.args, sent.args, MAX_ARGS_LEN), 0);
        EXPECT_EQ(std::memcmp(got.ret, sent.ret, MAX_RET_LEN), 0);
        SyncLog();
        const std::vector<std::string> lines = Log().Lines();
        return {lines.begin() + static_cast<long>(before), lines.end()};
    }
    // True when a stop request is waiting for the peer. The server writes it before it
    // answers the control command, so it is there by the time the answer is.
    static bool Stopped(Connection& peer) {
        Message msg;
        if (!peer.PollServerRequest(msg, milliseconds(0))) {
            return false;
        }
        EXPECT_EQ(msg.cmd, CMD_STOP_CLIENT);
        EXPECT_EQ(msg.type, MSG_REQUEST_ASYNC);
        const Message blank = MakeMessage(0, 0);
        EXPECT_EQ(std::memcmp(msg.args, blank.args, MAX_ARGS_LEN), 0) << "a stop carries no arguments";
        return true;
    }
    Connection control;
};

TEST_F(Control, StartOnlyLogs) {
    struct Case {
        const char* name;
        int32_t kind, ip, from, to;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"range", CONTROL_START, 4, 10, 12,
         {"Call start phone, ip:4, port:10", "Call start phone, ip:4, port:11", "Call start phone, ip:4, port:12"}},
        {"one port", CONTROL_START, 4, 9, 9, {"Call start phone, ip:4, port:9"}},
        {"empty range", CONTROL_START, 4, 10, 9, {}},
        {"up to the largest port", CONTROL_START, 4, INT_MAX - 1, INT_MAX,
         {"Call start phone, ip:4, port:2147483646", "Call start phone, ip:4, port:2147483647"}},
        {"unknown kind", 3, 4, 1, 1000000, {}},
        {"wider than all real ports", CONTROL_START, 4, 0, 65536, {"Start range too large, ip:4, port:0-65536"}},
        {"every 32-bit port", CONTROL_START, 4, INT_MIN, INT_MAX,
         {"Start range too large, ip:4, port:-2147483648-2147483647"}},
        {"kind 0", 0, -1, -1, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(c.kind, c.ip, c.from, c.to), c.lines);
    }
}

TEST_F(Control, StopWalksTheRangeUntilTheFirstMissingClient) {
    Connection p5 = Phone(9, 5);
    Connection p7 = Phone(9, 7);
    EXPECT_EQ(Run(CONTROL_STOP, 9, 5, 7),
              (std::vector<std::string>{"Call stop phone, ip:9, port:5", "Call stop phone, ip:9, port:6",
                                        "No such client, ip:9, port:6"}));
    EXPECT_TRUE(Stopped(p5));
    EXPECT_FALSE(Stopped(p7)) << "port 7 comes after the failure and is not attempted";
    // The stopped phone stays connected until it leaves by itself.
    EXPECT_TRUE(p5.Barrier());
}

TEST_F(Control, StopReachesTheLowestDescriptorOfAPair) {
    Connection first = Phone(9, 1);
    Connection second = Phone(9, 1);
    Run(CONTROL_STOP, 9, 1, 1);
    EXPECT_TRUE(Stopped(first));
    EXPECT_FALSE(Stopped(second));
}

TEST_F(Control, StopAllReachesEveryClientOnce) {
    struct Case {
        const char* name;
        int32_t ip, from, to;
        std::vector<std::string> lines;
        bool stopsAll;
    };
    const Case cases[] = {
        {"all clients", -1, -1, -1, {"Call stop all phone"}, true},
        {"all, then ip -1 port 0", -1, -1, 0,
         {"Call stop all phone", "Call stop phone, ip:-1, port:0", "No such client, ip:-1, port:0"}, true},
        {"ip -1 with another port is a lookup", -1, 5, 5,
         {"Call stop phone, ip:-1, port:5", "No such client, ip:-1, port:5"}, false},
    };
    Connection phone = Phone(9, 1);
    Connection unannounced = Peer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(CONTROL_STOP, c.ip, c.from, c.to), c.lines);
        for (Connection* peer : {&phone, &unannounced, &control}) {
            EXPECT_EQ(Stopped(*peer), c.stopsAll);
            EXPECT_FALSE(Stopped(*peer)) << "one stop each";
        }
    }
}

// The all-clients stop reaches the control client too, before the answer to its command: the
// client library hands it to the callback while it waits for that answer.
TEST_F(Control, StopMetDuringARequestGoesToTheCallback) {
    std::vector<uint32_t> seen;
    control.SetRequestCallback([&](const Message& msg) { seen.push_back(msg.cmd); });
    ASSERT_TRUE(control.Control(CONTROL_STOP, -1, -1, -1));
    EXPECT_EQ(seen, std::vector<uint32_t>{CMD_STOP_CLIENT});
}

// A phone that does not read its stop requests: once its buffer is full, the server gives up
// on it at the transfer limit and ends its connection, and goes on with everyone else.
TEST_F(Control, PhoneThatNeverReadsIsCutOff) {
    int deafFd = -1;
    Connection deaf = Phone(9, 1, &deafFd);
    Connection other = Phone(9, 2);
    const int bound = 4096;  // far more records than any socket buffer holds
    for (int i = 0; i < bound && Log().Count("write socket fail, errno: 110") == 0; ++i) {
        Message msg = ControlMessage(CONTROL_STOP, 9, 1, 1);
        ASSERT_TRUE(control.Request(msg));
        SyncLog();
    }
    EXPECT_EQ(Log().Count("Send SocketControlServer fail, cannot send message"), 1);
    EXPECT_TRUE(Log().WaitForLine("Client disconnected " + std::to_string(deafFd)));
    EXPECT_TRUE(other.Barrier());
}

// The control right needs the control identity and the server's own user (or root): a peer of
// another user that announces the identity is refused like a phone.
TEST_F(Control, PeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to drop to another user";
    }
    Connection phone = Phone(9, 1);
    ASSERT_TRUE(phone.Report(5, 6));
    ASSERT_TRUE(phone.Barrier());
    sockaddr_un addr;
    ASSERT_TRUE(FillAbstractAddress(name.c_str(), addr));
    const Message announce = ConnectMessage(CONTROL_MAGIC1, CONTROL_MAGIC2);
    const Message drain = GetStatsMessage(9);
    const pid_t child = fork();
    if (child == 0) {
        // Only plain system calls from here on: the child of a threaded process.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(10);
        }
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
            _exit(11);
        }
        Message got;
        if (send(fd, &announce, sizeof(announce), 0) != sizeof(announce) ||
            send(fd, &drain, sizeof(drain), 0) != sizeof(drain) ||
            recv(fd, &got, sizeof(got), MSG_WAITALL) != sizeof(got)) {
            _exit(12);
        }
        _exit(std::memcmp(got.ret, drain.ret, MAX_RET_LEN) == 0 ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the response carried a result";
    SyncLog();
    EXPECT_EQ(Log().Count("Recv cmd call from bad client"), 1);
    ClientStatsInfo info;
    ASSERT_TRUE(control.GetStats(9, info));
    EXPECT_EQ(info.stat1, 5u) << "the entry is still there for the real control client";
}

}  // namespace
}  // namespace Qel::Test
