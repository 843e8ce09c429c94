// qel-phones: emulated phones for qel-statd. One process, one event loop, one connection per
// port: each phone announces itself, reports statistics at an interval, and leaves when the
// server tells it to stop.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <vector>

#include "QelClient.h"
#include "ToolSupport.h"

namespace {

using namespace Qel;
using namespace Qel::Tool;

constexpr uint64_t TIMER_TAG = UINT64_MAX;
constexpr uint64_t SIGNAL_TAG = UINT64_MAX - 1;

struct Phone {
    int32_t port = 0;
    UniqueFd fd;
    RecordReader reader;
    uint64_t frames = 0;
    uint32_t reports = 0;
    uint32_t seed = 0;
};

class Simulator {
public:
    Simulator(int32_t phoneIp, double seconds, uint32_t reportsEach)
        : ip(phoneIp), interval(seconds), count(reportsEach) {}

    Status Connect(const std::string& socketName, PortRange ports);
    int Run(int signalFd, int timerFd);

private:
    // Synthetic but plausible: a frame counter that grows at a frame rate that wanders a
    // little below 60, and a lag in milliseconds that wanders between 20 and 500.
    Message NextReport(Phone& phone);
    bool SendReport(Phone& phone);
    void Leave(Phone& phone, const char* why);
    void OnReadable(Phone& phone);
    void OnTimer();
    std::string Name(const Phone& phone) const { return FormatIp(ip) + ":" + std::to_string(phone.port); }

    int32_t ip;
    double interval;
    uint32_t count;
    UniqueFd epollFd{epoll_create1(EPOLL_CLOEXEC)};
    std::vector<Phone> phones;
    std::size_t active = 0;
    uint64_t reportsSent = 0;
};

Status Simulator::Connect(const std::string& socketName, PortRange ports) {
    phones.resize(static_cast<std::size_t>(static_cast<int64_t>(ports.to) - ports.from + 1));
    for (std::size_t i = 0; i < phones.size(); ++i) {
        Phone& phone = phones[i];
        phone.port = static_cast<int32_t>(ports.from + static_cast<int64_t>(i));
        phone.seed = static_cast<uint32_t>(phone.port) * 2654435761u + 1;
        Status status = ConnectSocket(socketName, phone.fd);
        if (!status) {
            return status;
        }
        const Message announce = ConnectMessage(ip, phone.port);
        if (send(phone.fd.Get(), &announce, sizeof(announce), MSG_NOSIGNAL) != sizeof(announce)) {
            return Status{Errc::ConnectionLost, errno};
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, phone.fd.Get(), &event);
        ++active;
        SendReport(phone);
    }
    return Status{};
}

Message Simulator::NextReport(Phone& phone) {
    phone.seed = phone.seed * 1664525u + 1013904223u;
    const uint32_t fps = 52 + (phone.seed >> 16) % 9;
    const uint32_t lag = 20 + (phone.seed >> 8) % 481;
    phone.frames += static_cast<uint64_t>(std::lround(fps * interval));
    return ReportMessage(phone.frames, fps, lag);
}

bool Simulator::SendReport(Phone& phone) {
    const Message report = NextReport(phone);
    const ssize_t sent = send(phone.fd.Get(), &report, sizeof(report), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == sizeof(report)) {
        ++phone.reports;
        ++reportsSent;
        return true;
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return true;  // the server is behind: this report is skipped, the next one goes
    }
    Leave(phone, "lost its connection");
    return false;
}

void Simulator::Leave(Phone& phone, const char* why) {
    if (phone.fd.Get() < 0) {
        return;
    }
    epoll_ctl(epollFd.Get(), EPOLL_CTL_DEL, phone.fd.Get(), nullptr);
    phone.fd.Reset();
    --active;
    std::printf("phone %s %s after %u reports\n", Name(phone).c_str(), why, phone.reports);
}

void Simulator::OnReadable(Phone& phone) {
    for (;;) {
        Message msg;
        bool complete = false;
        const Status status = phone.reader.ReadSome(phone.fd.Get(), msg, complete);
        if (!status) {
            Leave(phone, "lost its connection");
            return;
        }
        if (!complete) {
            return;
        }
        if (msg.cmd == CMD_STOP_CLIENT && msg.type != MSG_RESPONSE) {
            Leave(phone, "stopped by the server");
            return;
        }
    }
}

void Simulator::OnTimer() {
    for (Phone& phone : phones) {
        if (phone.fd.Get() < 0 || !SendReport(phone)) {
            continue;
        }
        if (count > 0 && phone.reports >= count) {
            Leave(phone, "finished");
        }
    }
}

int Simulator::Run(int signalFd, int timerFd) {
    for (const auto& [fd, tag] : {std::pair{signalFd, SIGNAL_TAG}, std::pair{timerFd, TIMER_TAG}}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tag;
        epoll_ctl(epollFd.Get(), EPOLL_CTL_ADD, fd, &event);
    }
    if (count > 0) {
        for (Phone& phone : phones) {
            if (phone.fd.Get() >= 0 && phone.reports >= count) {
                Leave(phone, "finished");
            }
        }
    }
    std::vector<epoll_event> events(256);
    bool interrupted = false;
    while (active > 0 && !interrupted) {
        std::fflush(stdout);
        const int ready = epoll_wait(epollFd.Get(), events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < ready; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == SIGNAL_TAG) {
                interrupted = true;
            } else if (tag == TIMER_TAG) {
                uint64_t expirations = 0;
                if (read(timerFd, &expirations, sizeof(expirations)) == sizeof(expirations)) {
                    OnTimer();
                }
            } else if (phones[tag].fd.Get() >= 0) {
                OnReadable(phones[tag]);
            }
        }
    }
    std::printf("qel-phones: %s, %llu reports sent\n", interrupted ? "interrupted" : "all phones have stopped",
                static_cast<unsigned long long>(reportsSent));
    std::fflush(stdout);
    return EXIT_OK;
}

int Usage(const CLI::App& app, const std::string& error) {
    return Tool::Usage("qel-phones", app, error);
}

}  // namespace

int main(int argc, char** argv) {
    // A server that goes away costs the phones their connections, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::string socketName = STATISTIC_SOCKET_NAME;
    std::string ipText;
    std::string portsText;
    double interval = 1.0;
    uint32_t count = 0;
    CLI::App app{"Emulated phones for qel-statd: one connection per port, each announcing itself,\n"
                 "reporting statistics every interval, and leaving when the server stops it.",
                 "qel-phones"};
    app.add_option("--ip", ipText, "ip of the phones: dotted (10.0.0.1) or a 32-bit integer")->required();
    app.add_option("--ports", portsText, "port range FROM-TO (inclusive), one phone per port")->required();
    app.add_option("--interval", interval, "seconds between two reports of a phone")
        ->capture_default_str()
        ->check(CLI::Range(0.001, 86400.0));
    app.add_option("--count", count, "reports per phone before it leaves by itself (0: no limit)")->capture_default_str();
    app.add_option("--socket", socketName, "abstract socket name of the server")->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return Usage(app, e.what());
    }
    const auto ip = ParseIp(ipText);
    if (!ip) {
        return Usage(app, "not an ip: " + ipText);
    }
    const auto ports = ParsePortRange(portsText);
    if (!ports) {
        return Usage(app, "not a port range: " + portsText);
    }
    if (static_cast<int64_t>(ports->to) - ports->from >= 100000) {
        return Usage(app, "at most 100000 phones per process");
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Ctrl-C and SIGTERM end the loop through a descriptor, so that the summary is printed.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    UniqueFd signalFd(signalfd(-1, &signals, SFD_CLOEXEC));
    UniqueFd timerFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
    const auto nanos = static_cast<long long>(interval * 1e9);
    const timespec period{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
    const itimerspec timer{period, period};
    timerfd_settime(timerFd.Get(), 0, &timer, nullptr);

    Simulator simulator(*ip, interval, count);
    const Status status = simulator.Connect(socketName, *ports);
    if (!status) {
        return Fail("qel-phones", status, socketName);
    }
    std::printf("qel-phones: %d phones of %s on ports %d-%d, reporting every %gs\n",
                static_cast<int>(static_cast<int64_t>(ports->to) - ports->from + 1), FormatIp(*ip).c_str(),
                ports->from, ports->to, interval);
    return simulator.Run(signalFd.Get(), timerFd.Get());
}
