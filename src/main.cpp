#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "QelProtocol.h"
#include "SocketControlServer.h"
#include "logging.h"

namespace {

// The server reads no command line, but --help and --version answer and exit, as every tool does.
bool Answered(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--version") {
        std::printf("qel-statd %s\n", QEL_VERSION);
    } else if (first == "--help" || first == "-h") {
        std::printf("Usage: qel-statd [--help | --version]\n\n"
                    "The statistics and control server of the client emulator: serves every emulated phone\n"
                    "of the host on the abstract socket @%s, logs one line per\n"
                    "event to standard output and runs until it is killed. Any other command line starts the\n"
                    "server as well; it reads no environment or configuration.\n\n"
                    "Options:\n"
                    "  -h,--help    print this help and exit\n"
                    "  --version    print the version and exit\n",
                    STATISTIC_SOCKET_NAME);
    } else {
        return false;
    }
    return true;
}

// Every phone is a connection and a descriptor. A server started from a shell inherits the
// usual soft limit of 1024; take all that the hard limit allows, so that the machine and not
// the shell decides how many phones one server serves.
void RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (Answered(argc, argv)) {
        return 0;
    }
    // A peer that closes before its response is written costs a failed write, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    // The signals that end the server are taken by this thread alone (the worker inherits the
    // mask), so that the lines the worker has logged are out before the process ends.
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&ending, signal);
    }
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    // One heap for both threads: the worker's own arena would grow a page at a time, a system
    // call per page, while connections arrive.
    mallopt(M_ARENA_MAX, 1);
    auto server = std::make_unique<Qel::SocketControlServer>();
    if (server->Init(std::string(STATISTIC_SOCKET_NAME)) < 0) {
        return 0;
    }
    int signal = 0;
    while (sigwait(&ending, &signal) != 0) {
    }
    QelLogFlush();
    // Ended by the signal as before, with its status: nothing else is torn down.
    std::signal(signal, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    raise(signal);
    return 0;
}
