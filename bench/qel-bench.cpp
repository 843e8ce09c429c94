// qel-bench: closed-loop load for qel-statd (or the baseline server). Every connection has one
// request outstanding; one event loop over non-blocking sockets drives them all, so that the
// generator stays cheaper than the server it measures.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "QelClient.h"

namespace {

using namespace Qel;
using Clock = std::chrono::steady_clock;

constexpr uint32_t PROBE_CMD = 0;  // a command the server does not handle: the cheapest answer

struct Options {
    std::string workload;
    std::string socketName = STATISTIC_SOCKET_NAME;
    int connections = 1;
    long requests = 100000;
    double seconds = 10;
    int batch = 32;
    int serverPid = 0;
};

struct Peer {
    UniqueFd fd;
    std::vector<uint8_t> iteration;  // the records of one closed-loop step: asyncs, then one sync
    std::size_t sent = 0;
    RecordReader reader;
    Clock::time_point started;
    bool busy = false;
};

long ResidentKiB(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

void Append(std::vector<uint8_t>& out, const Message& msg) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&msg);
    out.insert(out.end(), bytes, bytes + sizeof(msg));
}

class Bench {
public:
    explicit Bench(const Options& chosen) : options(chosen) {}
    int Run();

private:
    bool Open(std::size_t count);
    bool SendSync(const Message& msg);  // on a setup connection, waits for the answer
    void Prepare();
    void Drive(long iterations);
    void Start(std::size_t index);
    bool Flush(std::size_t index);
    void OnReadable(std::size_t index);
    void Print(long handled, double elapsed, long rssKiB);

    const Options& options;
    std::vector<Peer> peers;
    UniqueFd epollFd{epoll_create1(EPOLL_CLOEXEC)};
    std::vector<uint64_t> latencies;  // nanoseconds, one per closed-loop step
    long started = 0;
    long finished = 0;
    long target = 0;
    Clock::time_point deadline;
    bool failed = false;
};

bool Bench::Open(std::size_t count) {
    peers.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Status status = ConnectSocket(options.socketName, peers[i].fd);
        if (!status) {
            std::cerr << "qel-bench: connection " << i << ": " << status.Describe() << "\n";
            return false;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, peers[i].fd.Get(), &event);
    }
    return true;
}

// The setup records of each workload: announcements and the filling of the store.
void Bench::Prepare() {
    const std::size_t n = peers.size();
    for (std::size_t i = 0; i < n; ++i) {
        Peer& peer = peers[i];
        std::vector<uint8_t> setup;
        Message sync = MakeMessage(PROBE_CMD, MSG_REQUEST_SYNC);
        if (options.workload == "get") {
            Append(setup, ConnectMessage(CONTROL_MAGIC1, CONTROL_MAGIC2));
            sync = GetStatsMessage(static_cast<int32_t>(1000 + i));
        } else if (options.workload == "report") {
            Append(setup, ConnectMessage(2000, static_cast<int32_t>(i)));
            for (int b = 0; b < options.batch; ++b) {
                Append(peer.iteration, ReportMessage(static_cast<uint64_t>(b), static_cast<uint32_t>(i), 0));
            }
        } else {
            Append(setup, ConnectMessage(3000, static_cast<int32_t>(i)));
        }
        Append(peer.iteration, sync);
        if (!setup.empty()) {
            send(peer.fd.Get(), setup.data(), setup.size(), MSG_NOSIGNAL);
        }
    }
}

void Bench::Start(std::size_t index) {
    Peer& peer = peers[index];
    peer.busy = true;
    peer.sent = 0;
    peer.started = Clock::now();
    ++started;
    Flush(index);
}

bool Bench::Flush(std::size_t index) {
    Peer& peer = peers[index];
    while (peer.sent < peer.iteration.size()) {
        const ssize_t sent = send(peer.fd.Get(), peer.iteration.data() + peer.sent, peer.iteration.size() - peer.sent,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            peer.sent += static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EAGAIN) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLOUT;
            event.data.u64 = index;
            epoll_ctl(epollFd.Get(), EPOLL_CTL_MOD, peer.fd.Get(), &event);
            return true;
        }
        failed = true;
        return false;
    }
    return true;
}

void Bench::OnReadable(std::size_t index) {
    Peer& peer = peers[index];
    for (;;) {
        Message msg;
        bool complete = false;
        const Status status = peer.reader.ReadSome(peer.fd.Get(), msg, complete);
        if (!status) {
            std::cerr << "qel-bench: connection " << index << ": " << status.Describe() << "\n";
            failed = true;
            return;
        }
        if (!complete) {
            return;
        }
        if (msg.type != MSG_RESPONSE || !peer.busy) {
            continue;  // the server's own requests are not part of the load
        }
        peer.busy = false;
        ++finished;
        latencies.push_back(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - peer.started).count()));
        if (started < target && Clock::now() < deadline) {
            Start(index);
        }
    }
}

void Bench::Drive(long iterations) {
    target = iterations;
    started = 0;
    finished = 0;
    latencies.clear();
    latencies.reserve(static_cast<std::size_t>(iterations));
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    for (std::size_t i = 0; i < peers.size() && started < target; ++i) {
        Start(i);
    }
    std::vector<epoll_event> events(1024);
    // Bounded: past the deadline nothing new starts, and what is outstanding has a grace period.
    const auto hardStop = deadline + std::chrono::seconds(10);
    while (finished < started && !failed && Clock::now() < hardStop) {
        const int ready = epoll_wait(epollFd.Get(), events.data(), static_cast<int>(events.size()), 1000);
        for (int i = 0; i < ready; ++i) {
            const auto index = static_cast<std::size_t>(events[i].data.u64);
            if (events[i].events & EPOLLOUT) {
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.u64 = index;
                epoll_ctl(epollFd.Get(), EPOLL_CTL_MOD, peers[index].fd.Get(), &event);
                Flush(index);
            }
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                OnReadable(index);
            }
        }
    }
}

void Bench::Print(long handled, double elapsed, long rssKiB) {
    std::vector<uint64_t> sorted = latencies;
    auto percentile = [&](double p) -> double {
        if (sorted.empty()) {
            return 0;
        }
        const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(at), sorted.end());
        return static_cast<double>(sorted[at]) / 1000.0;
    };
    std::printf("workload=%s connections=%zu requests=%ld seconds=%.3f rps=%.0f p50_us=%.1f p99_us=%.1f p999_us=%.1f",
                options.workload.c_str(), peers.size(), handled, elapsed, static_cast<double>(handled) / elapsed,
                percentile(0.50), percentile(0.99), percentile(0.999));
    if (rssKiB >= 0) {
        std::printf(" rss_growth_kib=%ld rss_bytes_per_connection=%.0f", rssKiB,
                    static_cast<double>(rssKiB) * 1024.0 / static_cast<double>(peers.size()));
    }
    std::printf("\n");
}

int Bench::Run() {
    const bool connectOnly = options.workload == "connect";
    const long rssBefore = options.serverPid > 0 ? ResidentKiB(options.serverPid) : -1;
    if (options.workload == "get") {
        // The store is filled before the clock starts: one entry per request to come.
        Connection filler;
        if (Status status = filler.Connect(options.socketName); !status) {
            std::cerr << "qel-bench: " << status.Describe() << "\n";
            return 1;
        }
        const long perIp = options.requests / options.connections + 1;
        for (int ip = 0; ip < options.connections; ++ip) {
            for (long port = 0; port < perIp; ++port) {
                filler.Send(ConnectMessage(1000 + ip, static_cast<int32_t>(port)));
                filler.Send(ReportMessage(static_cast<uint64_t>(port), 1, 0));
            }
        }
        if (!filler.Barrier(std::chrono::seconds(60))) {
            std::cerr << "qel-bench: the store could not be filled\n";
            return 1;
        }
    }
    const auto openStart = Clock::now();
    if (!Open(static_cast<std::size_t>(options.connections))) {
        return 1;
    }
    Prepare();
    const auto loadStart = connectOnly ? openStart : Clock::now();
    const long iterations = connectOnly ? options.connections : options.requests;
    const int perIteration = options.workload == "report" ? options.batch : 1;
    Drive(iterations);
    const double elapsed = std::chrono::duration<double>(Clock::now() - loadStart).count();
    if (failed || finished < started) {
        std::cerr << "qel-bench: the run failed (" << finished << " of " << started << " answered)\n";
        return 1;
    }
    const long rss = rssBefore >= 0 ? ResidentKiB(options.serverPid) - rssBefore : -1;
    Print(finished * perIteration, elapsed, connectOnly ? rss : -1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A server that goes away ends the run with a message, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    CLI::App app{"Closed-loop load generator for qel-statd: requests per second and latency.\n"
                 "Workloads: rtt (synchronous round trips of an unhandled command), get (CMD_GET_STATS\n"
                 "from control clients over a filled store), report (batches of asynchronous\n"
                 "CMD_REPORT_STATS, each closed by one round trip), connect (open and confirm N connections).",
                 "qel-bench"};
    app.add_option("WORKLOAD", options.workload, "rtt, get, report or connect")
        ->required()
        ->check(CLI::IsMember({"rtt", "get", "report", "connect"}));
    app.add_option("-c,--connections", options.connections, "concurrent connections")
        ->capture_default_str()
        ->check(CLI::Range(1, 100000));
    app.add_option("-n,--requests", options.requests, "closed-loop steps in all (not for connect)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("-t,--seconds", options.seconds, "stop starting new steps after this long")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("-b,--batch", options.batch, "asynchronous reports per step of the report workload")
        ->capture_default_str()
        ->check(CLI::Range(1, 256));
    app.add_option("--server-pid", options.serverPid, "server process whose resident memory growth to report (connect)");
    app.add_option("--socket", options.socketName, "abstract socket name of the server")->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "qel-bench: " << e.what() << "\n\n" << app.help();
        return 2;
    }
    // Thousands of connections need thousands of descriptors.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    Bench bench(options);
    return bench.Run();
}
