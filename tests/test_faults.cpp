// Bad peers against the real executable. After each kind of fault the server must still serve
// a well-behaved peer within its time bound, sit idle without using the processor, and be back
// to the descriptors and memory it had before the bad peers came.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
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
         // They go out in bursts, so that the queue overflows well within the transfer limit
         // however slow the machine (otherwise it might end by that limit instead).
         const std::string full = "write socket fail, errno: " + std::to_string(ENOBUFS);
         const std::vector<Message> burst(256, ControlMessage(CONTROL_STOP, 77, 1, 1, MSG_REQUEST_ASYNC));
         for (int i = 0; i < 100 && c.server.Out().Count(full) == 0; ++i) {
             const auto start = Clock::now();
             ASSERT_TRUE(c.control.SendRecords(burst.data(), burst.size(), SERVED_WITHIN));
             ASSERT_TRUE(c.control.Barrier(SERVED_WITHIN));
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

// Writes the whole buffer, waiting for room as a fast peer would.
bool SendAll(int fd, const uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EAGAIN) {
            pollfd entry{fd, POLLOUT, 0};
            poll(&entry, 1, 1000);
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Announces and reports pairs port = from .. to - 1 of ip, many records per write.
void FloodPairs(Connection& flood, int32_t ip, int32_t from, int32_t to) {
    constexpr int PAIRS_PER_WRITE = 40;
    std::vector<uint8_t> buffer;
    for (int32_t port = from; port < to;) {
        buffer.clear();
        for (int i = 0; i < PAIRS_PER_WRITE && port < to; ++i, ++port) {
            for (const Message& msg : {ConnectMessage(ip, port), ReportMessage(static_cast<uint32_t>(port), 1, 0)}) {
                const auto* bytes = reinterpret_cast<const uint8_t*>(&msg);
                buffer.insert(buffer.end(), bytes, bytes + sizeof(msg));
            }
        }
        ASSERT_TRUE(SendAll(flood.Fd(), buffer.data(), buffer.size()));
    }
}

// One peer invents twice as many pairs as the store holds. The server's memory stays within the
// store's bound, honest phones go on being served and drained, and a drain makes room again.
TEST(Executable, StatisticsStoreIsBoundedWhateverPeersInvent) {
    REQUIRE_PRIVATE_NAMESPACE();
    if (!MEMORY_IS_MEANINGFUL || std::string(QEL_TEST_LAUNCHER) != "") {
        GTEST_SKIP() << "resident memory means nothing under the sanitizers or an emulator";
    }
    constexpr int32_t FLOOD_IP = 666;
    constexpr int32_t HONEST_IP = 10;
    constexpr int HONEST = 10;
    constexpr auto PAIRS = static_cast<int32_t>(2 * MAX_STATS_ENTRIES);
    // Each of the two ips' maps counts as an entry: what is left for the flood, and refused.
    constexpr auto STORED = static_cast<int32_t>(MAX_STATS_ENTRIES - 2 - HONEST);
    constexpr long ENTRY_BYTES = 64;  // one node of an ip's map
    auto server = StartServer();
    ASSERT_TRUE(server);
    std::vector<Connection> phones(HONEST);
    for (int i = 0; i < HONEST; ++i) {
        ASSERT_TRUE(phones[i].Connect());
        ASSERT_TRUE(phones[i].Announce(HONEST_IP, i));
        ASSERT_TRUE(phones[i].Report(0, 0));
        ASSERT_TRUE(phones[i].Barrier());
    }
    Connection control;
    ASSERT_TRUE(control.ConnectControl());
    std::vector<ClientStatsInfo> probe;  // the marker of the start's probe
    ASSERT_TRUE(control.Drain(0, probe));
    const long rssBefore = server->ResidentKiB();

    Connection flood;
    ASSERT_TRUE(flood.Connect());
    std::atomic<bool> flooded{false};
    std::thread flooder([&] {
        FloodPairs(flood, FLOOD_IP, 0, PAIRS);
        EXPECT_TRUE(flood.Barrier(std::chrono::seconds(60)));
        flooded = true;
    });
    // The honest phones report all the while; their entries stand, so they are replaced.
    for (uint32_t round = 1; !flooded; ++round) {
        for (Connection& phone : phones) {
            ASSERT_TRUE(phone.Report(round, 0));
        }
        ASSERT_TRUE(phones.back().Barrier());
    }
    flooder.join();
    for (Connection& phone : phones) {
        ASSERT_TRUE(phone.Report(4242, 0));
        ASSERT_TRUE(phone.Barrier());
    }
    const long grownKiB = server->ResidentKiB() - rssBefore;
    RecordProperty("grown_kib", static_cast<int>(grownKiB));
    EXPECT_LE(grownKiB, static_cast<long>(MAX_STATS_ENTRIES) * ENTRY_BYTES / 1024 * 5 / 4)
        << "KiB grown for a store of " << MAX_STATS_ENTRIES << " entries";
    EXPECT_TRUE(server->Out().WaitForLine("Statistics store full: " + std::to_string(STORED + HONEST) + " entries"));

    std::vector<ClientStatsInfo> honest;
    ASSERT_TRUE(control.Drain(HONEST_IP, honest));
    ASSERT_EQ(honest.size(), static_cast<std::size_t>(HONEST));
    for (int i = 0; i < HONEST; ++i) {
        EXPECT_EQ(honest[i].port, i);
        EXPECT_EQ(honest[i].stat1, 4242u);
    }
    EXPECT_TRUE(server->Out().WaitForLine("Statistics store has room again, " + std::to_string(PAIRS - STORED) +
                                          " entries were refused"));

    // A drain of the flooded ip makes room for as many new pairs (with the room the honest
    // ip's entries and map left); the pair after them is refused again, a new episode.
    constexpr int DRAINED = 100;
    for (int i = 0; i < DRAINED; ++i) {
        ClientStatsInfo entry;
        ASSERT_TRUE(control.GetStats(FLOOD_IP, entry));
        EXPECT_EQ(entry.port, i);
    }
    constexpr int32_t NEW_IP = 667;
    constexpr int ROOM = DRAINED + HONEST;  // the new ip's own map takes the honest ip's place
    FloodPairs(flood, NEW_IP, 0, ROOM + 1);
    ASSERT_TRUE(flood.Barrier());
    // The server has handled the pair by now, but its log line may still be on its way to us.
    EXPECT_TRUE(server->Out().WaitFor(
        [](const auto& lines) { return Count(lines, "Statistics store full: ") >= 2; }));
    EXPECT_EQ(Count(server->Out().Lines(), "Statistics store full: "), 2);
    std::vector<ClientStatsInfo> fresh;
    ASSERT_TRUE(control.Drain(NEW_IP, fresh));
    ASSERT_EQ(fresh.size(), static_cast<std::size_t>(ROOM));
    EXPECT_EQ(fresh.back().port, ROOM - 1);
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
