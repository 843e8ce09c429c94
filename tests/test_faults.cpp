// Bad peers against the real executable. After each kind of fault the server must still serve
// a well-behaved peer within its time bound, sit idle without using the processor, and be back
// to the descriptors and memory it had before the bad peers came.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <random>
#include <thread>

#include "Fixture.h"

namespace Qel::Test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// One transfer may take the whole limit; a well-behaved peer waits behind at most one.
constexpr milliseconds SERVED_WITHIN{MAX_TRANSFER_TIME_MS * 3};
constexpr int DESCRIPTOR_LIMIT = 64;

// Sanitizers keep freed memory aside for a while: resident memory says nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MEMORY_IS_MEANINGFUL = false;
#else
constexpr bool MEMORY_IS_MEANINGFUL = true;
#endif

// Connections the bad peers managed to open, in the backlog or accepted.
int madeConnections = 0;

int Count(const std::vector<std::string>& lines, const std::string& prefix) {
    int count = 0;
    for (const std::string& line : lines) {
        count += line.rfind(prefix, 0) == 0;
    }
    return count;
}

// A bad peer's connection. With no wait it does not wait for room in the backlog (past the
// descriptor limit the server takes nothing in); with one, it keeps pace with the server
// however busy the machine is.
UniqueFd ConnectBad(milliseconds wait = milliseconds(0)) {
    sockaddr_un addr;
    FillAbstractAddress(STATISTIC_SOCKET_NAME, addr);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait.count() == 0 ? SOCK_NONBLOCK : 0), 0));
    const timeval limit{0, static_cast<long>(wait.count() * 1000)};
    setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        fd.Reset();
    } else {
        ++madeConnections;
    }
    return fd;
}

struct Context {
    Process& server;
    Connection& good;
    Connection& control;
};

struct Fault {
    const char* name;
    void (*inflict)(Context&);
};

const Fault faults[] = {
    {"dies mid-record",
     [](Context&) {
         for (int i = 0; i < 20; ++i) {
             UniqueFd fd = ConnectBad();
             const Message msg = MakeMessage(0, MSG_REQUEST_SYNC);
             send(fd.Get(), &msg, 1 + i * 9, MSG_NOSIGNAL);
         }
     }},
    {"stalls mid-record",
     [](Context& c) {
         UniqueFd fd = ConnectBad();
         const Message msg = MakeMessage(0, MSG_REQUEST_SYNC);
         ASSERT_EQ(send(fd.Get(), &msg, 120, MSG_NOSIGNAL), 120);
         const auto start = Clock::now();
         EXPECT_TRUE(c.good.Barrier(SERVED_WITHIN));
         EXPECT_LT(Clock::now() - start, SERVED_WITHIN);
         EXPECT_TRUE(c.server.Out().WaitForLine("read socket fail, errno: 110"));
     }},
    {"never reads its stop requests",
     [](Context& c) {
         Connection deaf;
         ASSERT_TRUE(deaf.Connect());
         ASSERT_TRUE(deaf.Announce(77, 1));
         ASSERT_TRUE(deaf.Barrier());
         // Its stops pile up in its queue until the queue is full, and the connection ends.
         const std::string full = "write socket fail, errno: " + std::to_string(ENOBUFS);
         for (int i = 0; i < 5000 && c.server.Out().Count(full) == 0; ++i) {
             const auto start = Clock::now();
             ASSERT_TRUE(c.control.Control(CONTROL_STOP, 77, 1, 1, SERVED_WITHIN));
             ASSERT_TRUE(c.good.Barrier(SERVED_WITHIN));
             ASSERT_LT(Clock::now() - start, SERVED_WITHIN);
         }
         EXPECT_TRUE(c.server.Out().WaitForLine(full));
     }},
    {"closes before its response",
     [](Context&) {
         for (int i = 0; i < 50; ++i) {
             UniqueFd fd = ConnectBad();
             const Message msg = MakeMessage(0, MSG_REQUEST_SYNC);
             send(fd.Get(), &msg, sizeof(msg), MSG_NOSIGNAL);
         }
     }},
    {"floods past the descriptor limit",
     [](Context& c) {
         // Connect until the server runs out of descriptors.
         std::vector<UniqueFd> flood;
         for (int i = 0; i < DESCRIPTOR_LIMIT * 4 && c.server.Out().Count("Fail to accept new client: 24") == 0; ++i) {
             flood.push_back(ConnectBad(milliseconds(200)));
         }
         EXPECT_TRUE(c.server.Out().WaitForLine("Fail to accept new client: 24"));
         EXPECT_TRUE(c.good.Barrier(SERVED_WITHIN));
     }},
    {"sends garbage of every size",
     [](Context&) {
         std::mt19937 random(42);
         std::vector<uint8_t> bytes(401);
         for (std::size_t size = 1; size <= 400; size += 3) {
             for (uint8_t& b : bytes) {
                 b = static_cast<uint8_t>(random());
             }
             UniqueFd fd = ConnectBad();
             send(fd.Get(), bytes.data(), size, MSG_NOSIGNAL);
         }
     }},
};

class Faults : public testing::TestWithParam<Fault> {};

TEST_P(Faults, ServerRecovers) {
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer([] {
        rlimit limit{DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT};
        setrlimit(RLIMIT_NOFILE, &limit);
    });
    ASSERT_TRUE(server);
    Connection good;
    ASSERT_TRUE(good.Connect());
    ASSERT_TRUE(good.Announce(1, 1));
    Connection control;
    ASSERT_TRUE(control.ConnectControl());
    ASSERT_TRUE(good.Barrier());
    ASSERT_TRUE(control.Barrier());
    const int fds = server->OpenFds();
    const long rss = server->ResidentKiB();
    // The probe of the start, the good peer and the control client.
    const int connectedBefore = Count(server->Out().Lines(), "New client connected ");
    madeConnections = 0;

    Context context{*server, good, control};
    GetParam().inflict(context);

    // The bad peers are gone: every connection they made was taken in and has ended, and the
    // server is as it was.
    const int made = madeConnections;
    EXPECT_TRUE(server->Out().WaitFor([&](const auto& lines) {
        const int connected = Count(lines, "New client connected ");
        return connected >= connectedBefore + made && connected - Count(lines, "Client disconnected ") == 2;
    }));
    EXPECT_TRUE(good.Barrier(SERVED_WITHIN));
    EXPECT_TRUE(control.Barrier(SERVED_WITHIN));
    EXPECT_EQ(server->OpenFds(), fds);
    if (MEMORY_IS_MEANINGFUL) {
        EXPECT_LE(server->ResidentKiB() - rss, 512) << "KiB more resident memory";
    }
    const long before = server->CpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the measurement: an idle second
    EXPECT_LE(server->CpuTicks() - before, 2) << "clock ticks in an idle second";
}

void PrintTo(const Fault& fault, std::ostream* out) {
    *out << fault.name;
}

INSTANTIATE_TEST_SUITE_P(BadPeers, Faults, testing::ValuesIn(faults), [](const auto& param) {
    std::string name;
    for (const char* c = param.param.name; *c; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    return name;
});

}  // namespace
}  // namespace Qel::Test
