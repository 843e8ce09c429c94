// qel-phones: emulated phones for qel-statd. One process, one event loop, one connection per
// port: each phone announces itself, reports statistics at an interval, and leaves when the
// server tells it to stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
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
    bool settled = false;  // the server has answered its first round trip, or it has left
};

// How a phone left.
enum class Gone { Finished, Stopped, Lost };

class Simulator {
public:
    Simulator(int32_t phoneIp, double seconds, uint32_t reportsEach, std::function<void()> whenReady)
        : ip(phoneIp), interval(seconds), count(reportsEach), onReady(std::move(whenReady)) {}

    Status Connect(const std::string& socketName, PortRange ports);
    int Run(int signalFd, int timerFd);

private:
    // Synthetic but plausible: a frame counter that grows at a frame rate that wanders a
    // little below 60, and a lag in milliseconds that wanders between 20 and 500.
    Message NextReport(Phone& phone);
    bool SendReport(Phone& phone);
    void Leave(Phone& phone, Gone how);
    void Settle(Phone& phone);
    void OnReadable(Phone& phone);
    void OnTimer();
    std::string Name(const Phone& phone) const { return FormatIp(ip) + ":" + std::to_string(phone.port); }

    int32_t ip;
    double interval;
    uint32_t count;
    std::function<void()> onReady;
    UniqueFd epollFd{epoll_create1(EPOLL_CLOEXEC)};
    std::vector<Phone> phones;
    std::size_t active = 0;
    std::size_t settled = 0;
    std::size_t gone[3] = {};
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
        // The first report, then one round trip of a command the server does not handle: its
        // answer says the server holds the phone and its report, so that a drain from now on
        // finds every phone.
        if (SendReport(phone)) {
            const Message barrier = MakeMessage(0, MSG_REQUEST_SYNC);
            if (send(phone.fd.Get(), &barrier, sizeof(barrier), MSG_NOSIGNAL) != sizeof(barrier)) {
                Leave(phone, Gone::Lost);
            }
        }
    }
    return Status{};
}

void Simulator::Settle(Phone& phone) {
    if (phone.settled) {
        return;
    }
    phone.settled = true;
    if (++settled == phones.size() && onReady) {
        onReady();
    }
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
    Leave(phone, Gone::Lost);
    return false;
}

void Simulator::Leave(Phone& phone, Gone how) {
    if (phone.fd.Get() < 0) {
        return;
    }
    static const char* const WHY[] = {"finished", "stopped by the server", "lost its connection"};
    epoll_ctl(epollFd.Get(), EPOLL_CTL_DEL, phone.fd.Get(), nullptr);
    phone.fd.Reset();
    --active;
    ++gone[static_cast<int>(how)];
    std::printf("phone %s %s after %u reports\n", Name(phone).c_str(), WHY[static_cast<int>(how)], phone.reports);
    Settle(phone);
}

void Simulator::OnReadable(Phone& phone) {
    for (;;) {
        Message msg;
        bool complete = false;
        const Status status = phone.reader.ReadSome(phone.fd.Get(), msg, complete);
        if (!status) {
            Leave(phone, Gone::Lost);
            return;
        }
        if (!complete) {
            return;
        }
        if (msg.type == MSG_RESPONSE && msg.cmd == 0) {
            Settle(phone);
        } else if (msg.cmd == CMD_STOP_CLIENT && msg.type != MSG_RESPONSE) {
            Leave(phone, Gone::Stopped);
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
            Leave(phone, Gone::Finished);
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
                Leave(phone, Gone::Finished);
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
    const auto sent = static_cast<unsigned long long>(reportsSent);
    const std::size_t finished = gone[static_cast<int>(Gone::Finished)];
    const std::size_t stopped = gone[static_cast<int>(Gone::Stopped)];
    const std::size_t lost = gone[static_cast<int>(Gone::Lost)];
    if (interrupted) {
        std::printf("qel-phones: interrupted, %llu reports sent\n", sent);
    } else if (lost == 0) {
        std::printf("qel-phones: all phones have stopped, %llu reports sent (%zu stopped by the server, %zu finished)\n",
                    sent, stopped, finished);
    }
    std::fflush(stdout);
    if (!interrupted && lost > 0) {
        // A phone that lost its connection was not let go: the server went away or failed it.
        std::fprintf(stderr,
                     "qel-phones: %zu of %zu phones lost their connection (%zu stopped by the server, %zu finished), "
                     "%llu reports sent\n",
                     lost, phones.size(), stopped, finished, sent);
        return EXIT_FAILURE_RUNTIME;
    }
    return EXIT_OK;
}

// Runs the rest of the process in a child of its own, and returns in the parent once the child
// is ready (status 0, with the child's ready line on standard output) or has failed (its
// status). In the child it returns -1 and gives the descriptor to write the ready line to.
int Background(int& readyFd) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        std::perror("qel-phones: pipe");
        return EXIT_FAILURE_RUNTIME;
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("qel-phones: fork");
        return EXIT_FAILURE_RUNTIME;
    }
    if (child == 0) {
        close(ready[0]);
        setsid();  // no Ctrl-C of the terminal it was started from
        const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(none, STDIN_FILENO);
        close(none);
        readyFd = ready[1];
        return -1;
    }
    close(ready[1]);
    std::string line;
    char buffer[512];
    ssize_t got = 0;
    while ((got = read(ready[0], buffer, sizeof(buffer))) > 0 || (got < 0 && errno == EINTR)) {
        line.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    }
    close(ready[0]);
    if (!line.empty()) {
        std::printf("%s", line.c_str());
        return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_FAILURE_RUNTIME;
    }
    // The child ended before it was ready and has said why on standard error.
    int raw = 0;
    waitpid(child, &raw, 0);
    return WIFEXITED(raw) && WEXITSTATUS(raw) != 0 ? WEXITSTATUS(raw) : EXIT_FAILURE_RUNTIME;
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
    std::vector<std::string> portsWords;
    double interval = 1.0;
    uint32_t count = 0;
    std::string logPath;
    bool background = false;
    CLI::App app{"Emulated phones for qel-statd: one connection per port, each announcing itself,\n"
                 "reporting statistics every interval, and leaving when the server stops it.",
                 "qel-phones"};
    AddCommonOptions(app);
    app.add_option("--ip", ipText,
                   "ip of the phones: dotted (10.0.0.1), 0-4294967295, a negative 32-bit value or hexadecimal")
        ->required();
    app.add_option("--ports", portsWords, "port range FROM-TO or FROM TO (inclusive, each 0-65535), one phone per port")
        ->type_name("FROM-TO")
        ->expected(1, 2)
        ->required();
    app.add_option("--interval", interval, "seconds between two reports of a phone")
        ->type_name("SECONDS")
        ->capture_default_str()
        ->check(NumberIn(0.001, 86400));
    app.add_option("--count", count, "reports per phone before it leaves by itself (0: no limit)")
        ->type_name("N")
        ->capture_default_str()
        ->check(NumberIn(0, 4294967295.0, true));
    app.add_option("--log", logPath, "write the phones' lines to FILE instead of standard output")->type_name("FILE");
    app.add_flag("--background", background,
                 "return once the server holds every phone, printing the ready line; the phones go on in the background");
    app.add_option("--socket", socketName, "abstract socket name of the server")->capture_default_str();
    const int parsed = ParseCommandLine(app, argc, argv);
    if (parsed >= 0) {
        return parsed;
    }
    const auto ip = ParseIp(ipText);
    if (!ip) {
        return Usage(app, "--ip: " + IpError(ipText));
    }
    PortRange ports{};
    const std::string error = ParsePortRange(portsWords, ports);
    if (!error.empty()) {
        return Usage(app, "--ports: " + error);
    }
    int readyFd = -1;
    if (background) {
        const int status = Background(readyFd);
        if (status >= 0) {
            return status;
        }
    }
    if (!logPath.empty()) {
        // Appending, as the background phones' standard error does to the same file later: one
        // never writes over the other.
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (log < 0) {
            std::fprintf(stderr, "qel-phones: cannot open %s: %s\n", logPath.c_str(), std::strerror(errno));
            return EXIT_FAILURE_RUNTIME;
        }
        std::fflush(stdout);
        dup2(log, STDOUT_FILENO);
        close(log);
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

    char ready[200];
    std::snprintf(ready, sizeof(ready), "qel-phones: %d phones of %s on ports %d-%d connected, reporting every %gs\n",
                  static_cast<int>(static_cast<int64_t>(ports.to) - ports.from + 1), FormatIp(*ip).c_str(), ports.from,
                  ports.to, interval);
    Simulator simulator(*ip, interval, count, [&] {
        // In the background the parent prints the line where the command was run; the child
        // writes it only to its log.
        if (readyFd < 0 || !logPath.empty()) {
            std::printf("%s", ready);
        }
        if (readyFd >= 0) {
            if (write(readyFd, ready, std::strlen(ready)) < 0) {
                // The parent has gone: nobody is left to tell.
            }
            close(readyFd);
            readyFd = -1;
            // From here on, whatever the phones have to say goes to the log, or nowhere: not into
            // the terminal that the command has returned to.
            const int sink = open(logPath.empty() ? "/dev/null" : logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (logPath.empty()) {
                dup2(sink, STDOUT_FILENO);
            }
            dup2(sink, STDERR_FILENO);
            close(sink);
        }
    });
    // One descriptor per phone: take all that the hard limit allows, not the shell's usual 1024.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    const Status status = simulator.Connect(socketName, ports);
    if (!status) {
        return Fail("qel-phones", status, socketName);
    }
    return simulator.Run(signalFd.Get(), timerFd.Get());
}
