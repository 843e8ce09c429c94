#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "Fixture.h"

namespace Qel::Test {
namespace {

TEST(Lifecycle, StoppedServerDeInitsWithoutEffect) {
    StdoutCapture capture;
    const int fds = CountOpenFds();
    {
        SocketControlServer server;
        EXPECT_EQ(server.DeInit(), -2);
    }  // the destructor calls DeInit again
    EXPECT_EQ(CountOpenFds(), fds);
    capture.Finish();
    EXPECT_EQ(capture.Log().Raw(), "");
}

TEST_F(ServerTest, InitTwiceLeavesTheRunningServerAlone) {
    EXPECT_EQ(server->Init(name), -1);
    SyncLog();
    EXPECT_EQ(Log().Count("SocketControlServer has already been inited"), 1);
    Connection peer = Peer();
    EXPECT_TRUE(peer.Barrier());
}

// True while some thread of this process sleeps in an epoll wait: in a test, the worker.
bool WorkerWaits() {
    // epoll_pwait on 64-bit Arm; epoll_wait, epoll_pwait, epoll_pwait2 on x86-64 (and so also
    // under an emulator running on one).
    const std::set<long> waits = {22, 232, 281, 441};
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream file(task.path() / "syscall");
        long number = -1;
        if (file >> number && waits.count(number) != 0) {
            return true;
        }
    }
    return false;
}

// The exit event wakes a worker that sleeps in its wait. (A worker between two batches finds
// the server stopped by itself, without the event.)
TEST_F(ServerTest, DeInitStopsOnceAndLogsTheExitEvent) {
    Connection peer = Peer();
    const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (!WorkerWaits() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(server->DeInit(), 0);
    EXPECT_TRUE(Log().WaitForLine("Exit event called"));
    EXPECT_EQ(server->DeInit(), -2);
    // The connection was closed by the stop, without a disconnect line.
    Message msg;
    EXPECT_EQ(peer.Receive(msg).code, Errc::ConnectionLost);
    EXPECT_EQ(Log().WaitForPrefix("Client disconnected", 0, std::chrono::milliseconds(0)), "");
}

TEST_F(ServerTest, RestartKeepsTheStatisticsStore) {
    {
        Connection phone = Phone(10, 20);
        ASSERT_TRUE(phone.Report(5, 6));
        ASSERT_TRUE(phone.Barrier());
        ASSERT_EQ(server->DeInit(), 0);
    }
    ASSERT_EQ(server->Init(name), 0);
    Connection control = Control();
    ClientStatsInfo info;
    ASSERT_TRUE(control.GetStats(10, info));
    EXPECT_EQ(info.port, 20);
    EXPECT_EQ(info.stat1, 5u);
    EXPECT_EQ(info.stat2, 6u);
}

TEST_F(ServerTest, NameTakenFailsAndLeavesNothingOpen) {
    const int fds = CountOpenFds();
    SocketControlServer second;
    EXPECT_EQ(second.Init(name), -1);
    EXPECT_TRUE(Log().WaitForLine("cannot create SocketControlServer server fd: 98"));
    EXPECT_EQ(CountOpenFds(), fds);
    EXPECT_EQ(second.DeInit(), -2);
}

// A signal that lands on the worker interrupts its wait; the loop logs it and waits again.
TEST_F(ServerTest, InterruptedWaitIsLoggedAndRepeated) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the wait must see EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    // A signal that lands before the worker is inside its wait interrupts nothing: send it
    // again until one lands inside.
    bool logged = false;
    for (int attempt = 0; attempt < 100 && !logged; ++attempt) {
        ASSERT_EQ(pthread_kill(ServerProbe::Worker(*server), SIGUSR1), 0);
        logged = Log().WaitForLine("epoll wait fail, errno: 4", 1, std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(logged);
    Connection peer = Peer();
    EXPECT_TRUE(peer.Barrier());
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(SocketLocalServer, RefusesNamesThatDoNotFit) {
    const int fds = CountOpenFds();
    const std::string longest(106, 'n');  // leading zero + 106 + terminating zero = 108
    errno = 0;
    EXPECT_EQ(socket_local_server((longest + "x").c_str(), 0, SOCK_STREAM), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(CountOpenFds(), fds);
    const int fd = socket_local_server(longest.c_str(), 0, SOCK_STREAM);
    EXPECT_GE(fd, 0);
    close(fd);
}

// ---------------------------------------------------------------------------------------------
// The real executable under the real name
// ---------------------------------------------------------------------------------------------

TEST(Executable, SecondInstanceLogsAddressInUseAndExitsZero) {
    REQUIRE_PRIVATE_NAMESPACE();
    auto first = StartServer();
    ASSERT_TRUE(first);
    Process second({QEL_STATD_BIN});
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(second.Out().Lines(), std::vector<std::string>{"cannot create SocketControlServer server fd: 98"});
    // The first one goes on serving.
    Connection peer;
    ASSERT_TRUE(peer.Connect());
    EXPECT_TRUE(peer.Barrier());
}

TEST(Executable, OnlyTheFullLengthAddressReachesTheServer) {
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer();
    ASSERT_TRUE(server);
    sockaddr_un addr{};
    ASSERT_TRUE(FillAbstractAddress(STATISTIC_SOCKET_NAME, addr));
    struct Case {
        const char* name;
        socklen_t length;
        bool reaches;
    };
    const Case cases[] = {
        {"length of the name", static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + 28), false},
        {"name and its zero", static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + 29), false},
        {"whole structure", static_cast<socklen_t>(sizeof(addr)), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
        const int result = connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), c.length);
        EXPECT_EQ(result == 0, c.reaches);
        if (!c.reaches) {
            EXPECT_EQ(errno, ECONNREFUSED);
        }
    }
}

// The worker waits without a time-out and the main thread sleeps: an idle server, with or
// without connected peers, uses next to no processor time.
TEST(Executable, IdleServerUsesNoProcessorTime) {
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer();
    ASSERT_TRUE(server);
    Connection peer;
    ASSERT_TRUE(peer.Connect());
    ASSERT_TRUE(peer.Barrier());
    const long before = server->CpuTicks();
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the measurement itself: idle time
    const long used = server->CpuTicks() - before;
    EXPECT_LE(used, 3) << "clock ticks in 3 idle seconds";
}

// Started from a shell with a low soft limit, the server takes the hard one, and serves more
// phones than the soft limit would have let it. Stopped by a signal, it ends by that signal
// with every line it logged written out.
TEST(Executable, TakesTheHardDescriptorLimitAndLosesNoLineWhenStopped) {
    REQUIRE_PRIVATE_NAMESPACE();
    constexpr rlim_t SOFT = 64;
    constexpr rlim_t HARD = 1024;
    auto server = StartServer([] {
        const rlimit limit{SOFT, HARD};
        setrlimit(RLIMIT_NOFILE, &limit);
    });
    ASSERT_TRUE(server);
    std::ifstream limits("/proc/" + std::to_string(server->Pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    std::istringstream fields(line.substr(std::strlen("Max open files")));
    rlim_t soft = 0;
    fields >> soft;
    EXPECT_EQ(soft, HARD);

    constexpr int PHONES = static_cast<int>(SOFT) * 2;
    std::vector<Connection> phones(PHONES);
    for (int i = 0; i < PHONES; ++i) {
        ASSERT_TRUE(phones[i].Connect());
        ASSERT_TRUE(phones[i].Announce(9, i));
        ASSERT_TRUE(phones[i].Barrier()) << "phone " << i;
    }
    server->Kill(SIGTERM);
    EXPECT_EQ(server->Wait(), 128 + SIGTERM);
    server->Out().Finish();
    EXPECT_EQ(server->Out().Count("New client connect ip[9] port[" + std::to_string(PHONES - 1) + "]"), 1);
}

}  // namespace
}  // namespace Qel::Test
