// A real child process of the tests (the server or a tool), its standard output and error
// collected line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LineLog.h"

namespace Qel::Test {

class Process {
public:
    // Starts argv[0] with the given arguments; inChild runs in the child before exec (only
    // async-signal-safe calls there: setrlimit, setuid and the like).
    explicit Process(std::vector<std::string> argv, std::function<void()> inChild = {});
    ~Process();  // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid; }
    LineLog& Out() { return *out; }
    LineLog& Err() { return *err; }

    // The exit status (or 128 + signal), or -1 if the child still runs at the deadline.
    int Wait(std::chrono::milliseconds limit = WAIT_LIMIT);
    void Kill(int signal);
    // User plus system time of the child so far, in clock ticks.
    long CpuTicks() const;
    int OpenFds() const;
    long ResidentKiB() const;

private:
    pid_t pid = -1;
    int status = -1;
    std::unique_ptr<LineLog> out;
    std::unique_ptr<LineLog> err;
};

// Runs a command to its end and gives back its status and output.
struct RunResult {
    int status;
    std::string out;
    std::string err;
};
RunResult RunToEnd(std::vector<std::string> argv, std::chrono::milliseconds limit = WAIT_LIMIT);

// Starts the server executable and waits until it listens (a peer can connect).
std::unique_ptr<Process> StartServer(std::function<void()> inChild = {});

// For a child's inChild: runs it as the unprivileged user nobody (the caller must be root).
void AsNobody();

// Waits until something listens on the abstract name.
bool WaitListening(const std::string& name, std::chrono::milliseconds limit = WAIT_LIMIT);

}  // namespace Qel::Test
