/*
 * Starts and watches child processes. The constructor forks, points the child's standard output
 * and error at pipes, closes its other descriptors and execs, while the parent reads both pipes
 * into LineLogs. Wait reaps the child by polling and then lets both logs drain. CpuTicks, OpenFds
 * and ResidentKiB read the child's /proc entries. StartServer combines a Process with
 * WaitListening and absorbs the log lines that the probe connection leaves.
 */
#include "Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "QelClient.h"

namespace Qel::Test {

Process::Process(std::vector<std::string> argv, std::function<void()> inChild) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::abort();
    }
    // On a cross build the target's programs run under the emulator.
    std::istringstream launcher(QEL_TEST_LAUNCHER);
    // The launcher is split on whitespace and its words go before argv. With launcher "x -y" and
    // argv "prog", the child runs "/usr/bin/x -y prog".
    std::vector<std::string> prefix{std::istream_iterator<std::string>(launcher), std::istream_iterator<std::string>()};
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    if (!prefix.empty()) {
        argv[0] = "/usr/bin/" + argv[0];
    }
    // The argument array is built before fork, so the child of this multi-threaded process does no
    // allocation before exec.
    std::vector<char*> args;
    for (std::string& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
        // dup2 does not carry close-on-exec to its target, so these two survive exec, while the
        // original pipe ends are closed by exec or by the close_range call.
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        // An ignored SIGPIPE inherited from the test process would survive exec, so the default is
        // restored.
        signal(SIGPIPE, SIG_DFL);
        // Whatever the test process holds stays out of the child's descriptor count.
        syscall(SYS_close_range, 3U, ~0U, 0U);
        if (inChild) {
            inChild();
        }
        execv(args[0], args.data());
        // Reached only if execv fails.
        _exit(127);
    }
    // Without the parent's copies of the write ends, the logs would never see the end of input
    // when the child exits.
    close(outPipe[1]);
    close(errPipe[1]);
    out = std::make_unique<LineLog>(outPipe[0]);
    err = std::make_unique<LineLog>(errPipe[0]);
}

Process::~Process() {
    // A zero limit only checks whether the child has ended; otherwise it is killed and then
    // reaped.
    if (Wait(std::chrono::milliseconds(0)) < 0) {
        Kill(SIGKILL);
        Wait();
    }
}

int Process::Wait(std::chrono::milliseconds limit) {
    if (status >= 0) {
        return status;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int raw = 0;
        const pid_t done = waitpid(pid, &raw, WNOHANG);
        if (done == pid) {
            // Exit code 3 gives 3, and death by signal 9 gives 137.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            // Waiting for both readers here means Out() and Err() hold all of the child's output
            // once Wait has returned a status.
            out->Finish();
            err->Finish();
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        // waitpid has no time-out: poll the child's state in short steps until the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Process::Kill(int signal) {
    // Once the child has been reaped its pid may be reused, so no signal is sent then.
    if (status < 0) {
        kill(pid, signal);
    }
}

long Process::CpuTicks() const {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int index = 3; rest >> field; ++index) {
        if (index == 14) {
            utime = std::stol(field);
        } else if (index == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

// This counts the child's own table, so unlike CountOpenFds the listing descriptor, which belongs
// to this process, is not subtracted. It returns -1 when the directory cannot be opened.
int Process::OpenFds() const {
    int count = 0;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        return -1;
    }
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

long Process::ResidentKiB() const {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // For "VmRSS:    1234 kB", stol skips the spaces and stops at the blank before kB,
            // giving 1234.
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

RunResult RunToEnd(std::vector<std::string> argv, std::chrono::milliseconds limit) {
    Process process(std::move(argv));
    // If the deadline passes, status is -1, the output is whatever arrived, and the destructor
    // kills the child.
    const int status = process.Wait(limit);
    return RunResult{status, process.Out().Text(), process.Err().Text()};
}

bool WaitListening(const std::string& name, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        UniqueFd fd;
        if (ConnectSocket(name, fd)) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Nothing to wait on before the server binds its name: retry in short steps.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void AsNobody() {
    // The group is set first because after setuid drops root the process may no longer change its
    // group. A failure ends the child with its own exit code, 99.
    if (setgid(65534) != 0 || setuid(65534) != 0) {
        _exit(99);
    }
}

std::unique_ptr<Process> StartServer(std::function<void()> inChild) {
    auto server = std::make_unique<Process>(std::vector<std::string>{QEL_STATD_BIN}, std::move(inChild));
    if (!WaitListening(STATISTIC_SOCKET_NAME)) {
        // The Process is destroyed on this path, which kills a server that never came to listen.
        return nullptr;
    }
    // The probe connection of WaitListening shows up as one connect and one disconnect.
    server->Out().WaitForLine("Client disconnected " +
                              server->Out().WaitForPrefix("New client connected ").substr(21));
    return server;
}

}  // namespace Qel::Test
