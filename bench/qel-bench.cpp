// qel-bench: closed-loop load for qel-statd (or a baseline server). Every connection keeps a
// fixed number of steps outstanding; one event loop over non-blocking sockets drives them all,
// reading what a socket holds in one call and sending the steps it frees in one call, so that
// the generator stays cheaper than the server it measures. Stalling peers, on a thread of their
// own, can attack the server while the good peers are measured.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QelClient.h"

namespace {

using namespace Qel;
using Clock = std::chrono::steady_clock;

constexpr uint32_t PROBE_CMD = 0;  // a command the server does not handle: the cheapest answer
constexpr std::size_t RECORD = sizeof(Message);
constexpr std::size_t SCRATCH_SIZE = 64 * 1024;  // what one read takes in, for every connection

// The announced ips of each kind of peer, so that no two kinds ever name the same phone.
constexpr int32_t GET_IP_BASE = 1000;  // + control connection: the ip its fetches drain
constexpr int32_t REPORT_IP = 2000;
constexpr int32_t PROBE_IP = 3000;
constexpr int32_t DEAF_IP = 4000;  // the attacking phones that never read their stop requests
constexpr int32_t SCALE_IP = 5000;

struct Options {
    std::string workload;
    std::string socketName = STATISTIC_SOCKET_NAME;
    int connections = 1;
    bool connectionsGiven = false;
    long requests = 100000;
    double seconds = 10;
    int batch = 32;
    int depth = 1;
    int stallers = 0;
    double warmup = 1;
    int stopInterval = 100;
    int serverPid = 0;
};

Clock::duration Seconds(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void Append(std::vector<uint8_t>& out, const Message& msg) {
    const std::size_t at = out.size();
    out.resize(at + RECORD);
    std::memcpy(out.data() + at, &msg, RECORD);
}

uint32_t TypeOf(const uint8_t* record) {
    uint32_t type;
    std::memcpy(&type, record + 4, sizeof(type));
    return type;
}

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

// Scheduler figures of a set of threads, in seconds: time on a processor, and time ready to run
// but kept waiting for one (on a shared machine, the time other processes took from them).
struct SchedTimes {
    double running = 0;
    double waiting = 0;
};

bool AddSchedTimes(const std::string& path, SchedTimes& sum) {
    std::ifstream file(path);
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    if (!(file >> running >> waiting)) {
        return false;
    }
    sum.running += static_cast<double>(running) / 1e9;
    sum.waiting += static_cast<double>(waiting) / 1e9;
    return true;
}

// Every thread of a process, summed; nothing when the process cannot be read.
std::optional<SchedTimes> ProcessSchedTimes(int pid) {
    SchedTimes sum;
    std::error_code error;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        any = AddSchedTimes(task.path().string() + "/schedstat", sum) || any;
    }
    return any ? std::optional<SchedTimes>(sum) : std::nullopt;
}

SchedTimes ThreadSchedTimes() {
    SchedTimes sum;
    AddSchedTimes("/proc/thread-self/schedstat", sum);
    return sum;
}

// How busy the server's core and the generator's loop were over one stretch of time: the one
// near 1.0 is the limit of the run. And how long each was kept from its core by other processes
// of the machine: where that is large, the run measured the machine's other load.
class BusyMeter {
public:
    explicit BusyMeter(int pid) : serverPid(pid) {}
    void Start() {
        if (serverPid > 0) {
            serverBefore = ProcessSchedTimes(serverPid);
        }
        ownBefore = ThreadSchedTimes();
        started = Clock::now();
    }
    void Stop() {
        elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        if (serverBefore) {
            serverAfter = ProcessSchedTimes(serverPid);
        }
        ownAfter = ThreadSchedTimes();
    }
    void Print() const {
        if (serverBefore && serverAfter) {
            std::printf(" server_busy=%.2f server_kept_waiting=%.2f",
                        (serverAfter->running - serverBefore->running) / elapsed,
                        (serverAfter->waiting - serverBefore->waiting) / elapsed);
        }
        std::printf(" generator_busy=%.2f generator_kept_waiting=%.2f",
                    (ownAfter.running - ownBefore.running) / elapsed, (ownAfter.waiting - ownBefore.waiting) / elapsed);
    }

private:
    int serverPid;
    std::optional<SchedTimes> serverBefore;
    std::optional<SchedTimes> serverAfter;
    SchedTimes ownBefore;
    SchedTimes ownAfter;
    double elapsed = 1;
    Clock::time_point started;
};

// Where a connection's incoming bytes are put together: one read into the shared scratch
// buffer, behind the start of a record that an earlier read left over.
class Assembler {
public:
    // Reads what fd holds in one call. The whole records are at Records(), Count() of them;
    // false when the stream ended or failed (errno 0 at its end).
    bool Read(int fd, std::vector<uint8_t>& scratch) {
        std::memcpy(scratch.data(), tail, tailFilled);
        const ssize_t got = recv(fd, scratch.data() + tailFilled, scratch.size() - tailFilled, MSG_DONTWAIT);
        if (got == 0) {
            errno = 0;
            return false;
        }
        if (got < 0) {
            count = 0;
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        const std::size_t total = tailFilled + static_cast<std::size_t>(got);
        count = total / RECORD;
        tailFilled = total % RECORD;
        std::memcpy(tail, scratch.data() + count * RECORD, tailFilled);
        return true;
    }
    std::size_t Count() const { return count; }

private:
    uint8_t tail[RECORD] = {};
    std::size_t tailFilled = 0;
    std::size_t count = 0;
};


// ---------------------------------------------------------------------------------------------
// Attack: peers that stall
// ---------------------------------------------------------------------------------------------

// Peers that would hold up a server that waits on any one of them, on a thread and an event
// loop of their own so that the good peers' loop never waits on them either:
// - stallers send half a record and wait; when the server ends them they come back;
// - deaf phones announce themselves and never read, while a control connection sends them
//   stop requests over their whole port range (back to back during the warm-up, so that their
//   sockets are full when the measured run starts, then one burst every interval); when the
//   server ends them they come back and announce again.
class Attack {
public:
    explicit Attack(const Options& chosen) : options(chosen) {}
    ~Attack() { Stop(); }
    bool Start();
    void Stop();
    // The counts at the start and the end of the measured run.
    void Mark(bool start) {
        auto& mark = start ? atStart : atEnd;
        mark = {stallerDrops.load(), deafDrops.load(), bursts.load()};
    }
    void Print() const {
        std::printf(" stallers=%d staller_drops=%ld deaf_drops=%ld stop_bursts=%ld", options.stallers,
                    atEnd[0] - atStart[0], atEnd[1] - atStart[1], atEnd[2] - atStart[2]);
    }

private:
    struct Attacker {
        UniqueFd fd;
        bool deaf = false;
    };
    bool Open(std::size_t index);
    void Loop();
    void Burst();

    const Options& options;
    std::vector<Attacker> attackers;
    UniqueFd control;
    Assembler controlInput;
    std::vector<uint8_t> scratch = std::vector<uint8_t>(SCRATCH_SIZE);
    UniqueFd epollFd{epoll_create1(EPOLL_CLOEXEC)};
    UniqueFd stopFd{eventfd(0, EFD_CLOEXEC)};
    std::thread thread;
    std::atomic<long> stallerDrops{0};
    std::atomic<long> deafDrops{0};
    std::atomic<long> bursts{0};
    std::array<long, 3> atStart{};
    std::array<long, 3> atEnd{};
    bool burstOutstanding = false;
    std::size_t unopened = 0;  // attackers waiting for room in the server's backlog
};

// Connects without waiting: a server that waits on its peers lets its short backlog fill up,
// and an attacker that waited for room would stop attacking. False when there is no room yet.
bool Attack::Open(std::size_t index) {
    Attacker& attacker = attackers[index];
    attacker.fd.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un addr;
    FillAbstractAddress(options.socketName.c_str(), addr);
    if (connect(attacker.fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
        attacker.fd.Reset();
        ++unopened;
        return false;
    }
    std::vector<uint8_t> first;
    epoll_event event{};
    event.data.u64 = index;
    if (attacker.deaf) {
        Append(first, ConnectMessage(DEAF_IP, static_cast<int32_t>(index - attackers.size() / 2)));
        event.events = EPOLLRDHUP;  // never EPOLLIN: what the server sends stays unread
    } else {
        Append(first, MakeMessage(PROBE_CMD, MSG_REQUEST_SYNC));
        first.resize(RECORD / 2);
        event.events = EPOLLIN | EPOLLRDHUP;
    }
    send(attacker.fd.Get(), first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, attacker.fd.Get(), &event);
    return true;
}

bool Attack::Start() {
    const auto count = static_cast<std::size_t>(options.stallers);
    attackers.resize(2 * count);
    for (std::size_t i = 0; i < attackers.size(); ++i) {
        attackers[i].deaf = i >= count;
    }
    // The control connection first, while nothing holds the server up.
    if (const Status status = ConnectSocket(options.socketName, control); !status) {
        std::cerr << "qel-bench: stop-burst control connection: " << status.Describe() << "\n";
        return false;
    }
    std::vector<uint8_t> announce;
    Append(announce, ConnectMessage(CONTROL_MAGIC1, CONTROL_MAGIC2));
    send(control.Get(), announce.data(), announce.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = attackers.size();
    epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, control.Get(), &event);
    event.data.u64 = attackers.size() + 1;
    epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, stopFd.Get(), &event);
    for (std::size_t i = 0; i < attackers.size(); ++i) {
        Open(i);
    }
    thread = std::thread(&Attack::Loop, this);
    return true;
}

void Attack::Stop() {
    if (thread.joinable()) {
        eventfd_write(stopFd.Get(), 1);
        thread.join();
    }
}

void Attack::Burst() {
    std::vector<uint8_t> stop;
    Append(stop, ControlMessage(CONTROL_STOP, DEAF_IP, 0, options.stallers - 1));
    if (send(control.Get(), stop.data(), stop.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(RECORD)) {
        burstOutstanding = true;
        ++bursts;
    }
}

void Attack::Loop() {
    const auto warmupEnd = Clock::now() + Seconds(options.warmup);
    const auto interval = std::chrono::milliseconds(options.stopInterval);
    auto nextBurst = Clock::now();
    std::vector<epoll_event> events(256);
    for (;;) {
        const auto now = Clock::now();
        if (!burstOutstanding && now >= nextBurst) {
            Burst();
            nextBurst = now < warmupEnd ? now : now + interval;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextBurst - Clock::now()).count();
        int timeout = burstOutstanding ? 100 : static_cast<int>(std::clamp<long>(wait, 0, 100));
        if (unopened > 0) {
            // Attackers the server had no room for try again soon.
            timeout = std::min(timeout, 5);
            unopened = 0;
            for (std::size_t i = 0; i < attackers.size(); ++i) {
                if (attackers[i].fd.Get() < 0) {
                    Open(i);
                }
            }
        }
        const int ready = epoll_wait(epollFd.Get(), events.data(), static_cast<int>(events.size()), timeout);
        for (int i = 0; i < ready; ++i) {
            const auto index = static_cast<std::size_t>(events[i].data.u64);
            if (index == attackers.size() + 1) {
                return;
            }
            if (index == attackers.size()) {
                if (!controlInput.Read(control.Get(), scratch)) {
                    std::cerr << "qel-bench: the stop-burst control connection ended\n";
                    epoll_ctl(epollFd.Get(), EPOLL_CTL_DEL, control.Get(), nullptr);
                    control.Reset();
                    burstOutstanding = true;  // no more bursts
                } else if (controlInput.Count() > 0) {
                    burstOutstanding = false;
                }
                continue;
            }
            Attacker& attacker = attackers[index];
            if (!attacker.deaf && (events[i].events & EPOLLIN)) {
                char sink[RECORD];
                const ssize_t got = recv(attacker.fd.Get(), sink, sizeof(sink), MSG_DONTWAIT);
                if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) {
                    continue;  // not ended yet: whatever came is of no interest
                }
            } else if (!(events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
                continue;
            }
            // The server ended it: come back and stall again.
            ++(attacker.deaf ? deafDrops : stallerDrops);
            epoll_ctl(epollFd.Get(), EPOLL_CTL_DEL, attacker.fd.Get(), nullptr);
            Open(index);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Closed-loop load
// ---------------------------------------------------------------------------------------------

struct Peer {
    UniqueFd fd;
    std::vector<uint8_t> step;  // the records of one closed-loop step: asyncs, then one sync
    std::vector<uint8_t> out;   // what the socket has not taken yet
    std::size_t sent = 0;
    bool watchingOut = false;
    Assembler input;
    std::vector<Clock::time_point> starts;  // of the outstanding steps, oldest at head
    std::size_t head = 0;
    std::size_t outstanding = 0;
};

class Bench {
public:
    explicit Bench(const Options& chosen) : options(chosen) {}
    int Run();
    int RunScale();

private:
    bool Open(std::size_t count);
    bool FillStore();
    void Prepare();
    void Drive(long steps);
    void Launch(std::size_t index, std::size_t steps);
    void Flush(std::size_t index);
    void Watch(std::size_t index, bool out);
    void OnReadable(std::size_t index);
    void Print(const char* workload, long handled, double elapsed);

    const Options& options;
    std::vector<Peer> peers;
    UniqueFd epollFd{epoll_create1(EPOLL_CLOEXEC)};
    std::vector<uint8_t> scratch = std::vector<uint8_t>(SCRATCH_SIZE);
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
        peers[i].starts.resize(static_cast<std::size_t>(options.depth));
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, peers[i].fd.Get(), &event);
    }
    return true;
}

void Bench::Watch(std::size_t index, bool out) {
    Peer& peer = peers[index];
    epoll_event event{};
    event.events = out ? EPOLLIN | EPOLLOUT : EPOLLIN;
    event.data.u64 = index;
    epoll_ctl(epollFd.Get(), EPOLL_CTL_MOD, peer.fd.Get(), &event);
    peer.watchingOut = out;
}

// The store is filled before the clock starts: one entry per fetch to come, on every ip.
bool Bench::FillStore() {
    Connection filler;
    if (Status status = filler.Connect(options.socketName); !status) {
        std::cerr << "qel-bench: " << status.Describe() << "\n";
        return false;
    }
    const long perIp = options.requests / options.connections + options.depth + 1;
    for (int ip = 0; ip < options.connections; ++ip) {
        for (long port = 0; port < perIp; ++port) {
            filler.Send(ConnectMessage(GET_IP_BASE + ip, static_cast<int32_t>(port)));
            filler.Send(ReportMessage(static_cast<uint64_t>(port), 1, 0));
        }
    }
    if (!filler.Barrier(std::chrono::seconds(60))) {
        std::cerr << "qel-bench: the store could not be filled\n";
        return false;
    }
    return true;
}

// The setup records of each workload (announcements), and the records of one step.
void Bench::Prepare() {
    for (std::size_t i = 0; i < peers.size(); ++i) {
        Peer& peer = peers[i];
        const auto n = static_cast<int32_t>(i);
        Message sync = MakeMessage(PROBE_CMD, MSG_REQUEST_SYNC);
        if (options.workload == "get") {
            Append(peer.out, ConnectMessage(CONTROL_MAGIC1, CONTROL_MAGIC2));
            sync = GetStatsMessage(GET_IP_BASE + n);
        } else if (options.workload == "report") {
            Append(peer.out, ConnectMessage(REPORT_IP, n));
            for (int b = 0; b < options.batch; ++b) {
                Append(peer.step, ReportMessage(static_cast<uint64_t>(b), static_cast<uint32_t>(i), 0));
            }
        } else {
            Append(peer.out, ConnectMessage(PROBE_IP, n));
        }
        Append(peer.step, sync);
        peer.out.reserve(peer.out.size() + peer.step.size() * static_cast<std::size_t>(options.depth));
        // connect: the announcement leaves with the round trip that confirms it, in one call.
        if (options.workload != "connect") {
            Flush(i);
        }
    }
}

// Starts up to `steps` steps on one connection and hands them to the socket in one call.
void Bench::Launch(std::size_t index, std::size_t steps) {
    Peer& peer = peers[index];
    const auto now = Clock::now();
    if (now >= deadline) {
        return;
    }
    for (std::size_t k = 0; k < steps && started < target; ++k) {
        peer.out.insert(peer.out.end(), peer.step.begin(), peer.step.end());
        peer.starts[(peer.head + peer.outstanding) % peer.starts.size()] = now;
        ++peer.outstanding;
        ++started;
    }
    Flush(index);
}

void Bench::Flush(std::size_t index) {
    Peer& peer = peers[index];
    while (peer.sent < peer.out.size()) {
        const ssize_t sent =
            send(peer.fd.Get(), peer.out.data() + peer.sent, peer.out.size() - peer.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            peer.sent += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!peer.watchingOut) {
                Watch(index, true);
            }
            return;
        }
        std::cerr << "qel-bench: connection " << index << ": send: " << std::strerror(errno) << "\n";
        failed = true;
        return;
    }
    peer.out.clear();
    peer.sent = 0;
    if (peer.watchingOut) {
        Watch(index, false);
    }
}

void Bench::OnReadable(std::size_t index) {
    Peer& peer = peers[index];
    if (!peer.input.Read(peer.fd.Get(), scratch)) {
        std::cerr << "qel-bench: connection " << index << ": "
                  << (errno == 0 ? "the server ended it" : std::strerror(errno)) << "\n";
        failed = true;
        return;
    }
    if (peer.input.Count() == 0) {
        return;
    }
    const auto now = Clock::now();
    std::size_t done = 0;
    for (std::size_t r = 0; r < peer.input.Count(); ++r) {
        // The server's own requests are not part of the load.
        if (TypeOf(scratch.data() + r * RECORD) != MSG_RESPONSE || peer.outstanding == 0) {
            continue;
        }
        latencies.push_back(
            static_cast<uint64_t>(std::chrono::nanoseconds(now - peer.starts[peer.head]).count()));
        peer.head = (peer.head + 1) % peer.starts.size();
        --peer.outstanding;
        ++done;
    }
    finished += static_cast<long>(done);
    if (done > 0) {
        Launch(index, done);
    }
}

void Bench::Drive(long steps) {
    target = steps;
    started = 0;
    finished = 0;
    latencies.clear();
    latencies.reserve(static_cast<std::size_t>(steps));
    deadline = Clock::now() + Seconds(options.seconds);
    for (std::size_t i = 0; i < peers.size() && started < target; ++i) {
        Launch(i, static_cast<std::size_t>(options.depth));
    }
    std::vector<epoll_event> events(1024);
    // Bounded: past the deadline nothing new starts, and what is outstanding has a grace period.
    const auto hardStop = deadline + std::chrono::seconds(10);
    while (finished < started && !failed && Clock::now() < hardStop) {
        const int ready = epoll_wait(epollFd.Get(), events.data(), static_cast<int>(events.size()), 1000);
        for (int i = 0; i < ready; ++i) {
            const auto index = static_cast<std::size_t>(events[i].data.u64);
            if (events[i].events & EPOLLOUT) {
                Flush(index);
            }
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                OnReadable(index);
            }
        }
    }
}

void Bench::Print(const char* workload, long handled, double elapsed) {
    std::vector<uint64_t> sorted = latencies;
    auto percentile = [&](double p) -> double {
        if (sorted.empty()) {
            return 0;
        }
        const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(at), sorted.end());
        return static_cast<double>(sorted[at]) / 1000.0;
    };
    std::printf("workload=%s connections=%zu depth=%d requests=%ld seconds=%.3f rps=%.0f p50_us=%.1f p99_us=%.1f "
                "p999_us=%.1f",
                workload, peers.size(), options.depth, handled, elapsed, static_cast<double>(handled) / elapsed,
                percentile(0.50), percentile(0.99), percentile(0.999));
}

int Bench::Run() {
    const bool connectOnly = options.workload == "connect";
    const long rssBefore = options.serverPid > 0 ? ResidentKiB(options.serverPid) : -1;
    if (options.workload == "get" && !FillStore()) {
        return 1;
    }
    BusyMeter busy(options.serverPid);
    const auto openStart = Clock::now();
    if (connectOnly) {
        busy.Start();
    }
    if (!Open(static_cast<std::size_t>(options.connections))) {
        return 1;
    }
    Prepare();
    Attack attack(options);
    if (options.stallers > 0) {
        if (!attack.Start()) {
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(options.warmup));
    }
    const auto loadStart = connectOnly ? openStart : Clock::now();
    if (!connectOnly) {
        busy.Start();
    }
    attack.Mark(true);
    // connect: one round trip per connection confirms its announcement.
    const long steps = connectOnly ? options.connections : options.requests;
    const int perStep = options.workload == "report" ? options.batch : 1;
    Drive(steps);
    const double elapsed = std::chrono::duration<double>(Clock::now() - loadStart).count();
    busy.Stop();
    attack.Mark(false);
    attack.Stop();
    Print(options.workload.c_str(), finished * perStep, elapsed);
    busy.Print();
    if (options.stallers > 0) {
        attack.Print();
    }
    if (connectOnly && rssBefore >= 0) {
        const long rss = ResidentKiB(options.serverPid) - rssBefore;
        std::printf(" rss_growth_kib=%ld rss_bytes_per_connection=%.0f", rss,
                    static_cast<double>(rss) * 1024.0 / static_cast<double>(peers.size()));
    }
    if (failed || finished < started) {
        std::printf(" unanswered=%ld\n", started - finished);
        std::cerr << "qel-bench: the run failed (" << finished << " of " << started << " answered)\n";
        return 1;
    }
    std::printf("\n");
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Scale: as many announced phones as the descriptors allow
// ---------------------------------------------------------------------------------------------

// The share of the machine's memory still available, from /proc/meminfo.
double AvailableMemoryShare() {
    std::ifstream file("/proc/meminfo");
    std::string key;
    long value = 0;
    std::string unit;
    long total = 0;
    long available = -1;
    while (file >> key >> value >> unit) {
        if (key == "MemTotal:") {
            total = value;
        } else if (key == "MemAvailable:") {
            available = value;
        }
    }
    return total > 0 && available >= 0 ? static_cast<double>(available) / static_cast<double>(total) : 1.0;
}

// Opens phones one after another, each announced and confirmed by one round trip, and holds
// them all until no more can be opened: this process or the server out of descriptors (both
// raise their soft limit to the hard one), the cap, the time, or the machine low on memory. A window of
// unconfirmed phones keeps the server's backlog busy without waiting on each one.
int Bench::RunScale() {
    constexpr std::size_t WINDOW = 256;
    constexpr double MEMORY_FLOOR = 0.15;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const std::size_t cap = options.connectionsGiven ? static_cast<std::size_t>(options.connections) : SIZE_MAX;
    const long rssBefore = options.serverPid > 0 ? ResidentKiB(options.serverPid) : -1;
    // Held back so that the server's memory can still be read once this process has run out.
    UniqueFd spare(open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::vector<UniqueFd> phones;
    std::vector<Assembler> inputs;
    std::size_t confirmed = 0;
    std::string stopped = "cap";
    std::vector<epoll_event> events(1024);
    const auto start = Clock::now();
    // Takes in confirmations; true while every phone still stands.
    auto collect = [&](int timeoutMs) {
        const int ready = epoll_wait(epollFd.Get(), events.data(), static_cast<int>(events.size()), timeoutMs);
        for (int i = 0; i < ready; ++i) {
            const auto index = static_cast<std::size_t>(events[i].data.u64);
            if (!inputs[index].Read(phones[index].Get(), scratch)) {
                stopped = "a phone lost its connection";
                return false;
            }
            for (std::size_t r = 0; r < inputs[index].Count(); ++r) {
                confirmed += TypeOf(scratch.data() + r * RECORD) == MSG_RESPONSE ? 1 : 0;
            }
        }
        return true;
    };
    std::vector<uint8_t> first;
    bool intact = true;
    const auto stopOpening = start + Seconds(options.seconds);
    while (intact && phones.size() < cap) {
        if (phones.size() % 1024 == 0) {
            if (AvailableMemoryShare() < MEMORY_FLOOR) {
                stopped = "memory";
                break;
            }
            if (Clock::now() >= stopOpening) {
                stopped = "time";
                break;
            }
        }
        const auto waitFrom = Clock::now();
        while (intact && phones.size() - confirmed >= WINDOW) {
            intact = collect(100);
            if (Clock::now() - waitFrom > std::chrono::seconds(5)) {
                stopped = "server stopped confirming";
                intact = false;
            }
        }
        if (!intact) {
            break;
        }
        UniqueFd fd;
        const Status status = ConnectSocket(options.socketName, fd);
        if (!status) {
            // EMFILE here is this process at its limit; a connect that times out is one the
            // server could not accept, at its own limit.
            if (status.sysError == EMFILE) {
                stopped = "descriptors (qel-bench)";
            } else if (status.code == Errc::TimedOut) {
                stopped = "descriptors (server: not accepted)";
            } else {
                stopped = status.Describe();
            }
            break;
        }
        first.clear();
        Append(first, ConnectMessage(SCALE_IP, static_cast<int32_t>(phones.size())));
        Append(first, MakeMessage(PROBE_CMD, MSG_REQUEST_SYNC));
        const ssize_t sent = send(fd.Get(), first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent != static_cast<ssize_t>(first.size())) {
            stopped = std::string("send: ") + std::strerror(errno);
            break;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = phones.size();
        if (epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, fd.Get(), &event) < 0) {
            stopped = std::string("epoll: ") + std::strerror(errno);
            break;
        }
        phones.push_back(std::move(fd));
        inputs.emplace_back();
        if (phones.size() % 64 == 0) {
            intact = collect(0);
        }
    }
    // The phones opened last still wait for their confirmation, or for ever where the server
    // could not accept them.
    const auto settle = Clock::now() + std::chrono::seconds(3);
    while (intact && confirmed < phones.size() && Clock::now() < settle) {
        intact = collect(100);
    }
    if (intact && confirmed < phones.size()) {
        stopped += ", and the server could not accept the last " + std::to_string(phones.size() - confirmed);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    spare.Reset();
    std::printf("workload=scale phones=%zu opened=%zu descriptor_limit=%llu stopped_by=\"%s\" seconds=%.3f rps=%.0f",
                confirmed, phones.size(), static_cast<unsigned long long>(limit.rlim_max), stopped.c_str(), elapsed,
                static_cast<double>(confirmed) / elapsed);
    if (rssBefore >= 0 && confirmed > 0) {
        const long rss = ResidentKiB(options.serverPid) - rssBefore;
        std::printf(" rss_growth_kib=%ld rss_bytes_per_phone=%.0f", rss,
                    static_cast<double>(rss) * 1024.0 / static_cast<double>(confirmed));
    }
    std::printf("\n");
    return confirmed > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A server that goes away ends the run with a message, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    CLI::App app{"Closed-loop load generator for qel-statd: requests per second and latency.\n"
                 "Workloads: rtt (synchronous round trips of an unhandled command), get (CMD_GET_STATS\n"
                 "from control clients over a filled store), report (batches of asynchronous\n"
                 "CMD_REPORT_STATS, each closed by one round trip), connect (open and confirm N connections),\n"
                 "scale (announced phones until the descriptors run out).",
                 "qel-bench"};
    app.add_option("WORKLOAD", options.workload, "rtt, get, report, connect or scale")
        ->required()
        ->check(CLI::IsMember({"rtt", "get", "report", "connect", "scale"}));
    app.add_option("-c,--connections", options.connections, "concurrent connections (scale: at most this many phones)")
        ->capture_default_str()
        ->check(CLI::Range(1, 10000000));
    app.add_option("-n,--requests", options.requests, "closed-loop steps in all (rtt, get, report)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("-t,--seconds", options.seconds, "stop starting new steps (scale: opening phones) after this long")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("-b,--batch", options.batch, "asynchronous reports per step of the report workload")
        ->capture_default_str()
        ->check(CLI::Range(1, 256));
    app.add_option("-d,--depth", options.depth, "steps outstanding per connection, answered in order")
        ->capture_default_str()
        ->check(CLI::Range(1, 1024));
    app.add_option("--stallers", options.stallers,
                   "attack while measuring: N peers that stall mid-record and N phones that never read "
                   "their stop requests")
        ->capture_default_str()
        ->check(CLI::Range(0, 10000));
    app.add_option("--warmup", options.warmup, "seconds of attack before the measured run")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--stop-interval", options.stopInterval, "milliseconds between stop bursts after the warm-up")
        ->capture_default_str()
        ->check(CLI::Range(1, 60000));
    app.add_option("--server-pid", options.serverPid,
                   "server process: how busy it was; for connect and scale, its memory growth");
    app.add_option("--socket", options.socketName, "abstract socket name of the server")->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << "qel-bench: " << e.what() << "\n\n" << app.help();
        return 2;
    }
    options.connectionsGiven = app.count("--connections") > 0;
    // Thousands of connections need thousands of descriptors.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    Bench bench(options);
    return options.workload == "scale" ? bench.RunScale() : bench.Run();
}
