#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>

#include "QelProtocol.h"
#include "SocketControlServer.h"
#include "logging.h"

namespace {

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

int main() {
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
