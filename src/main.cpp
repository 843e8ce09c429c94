#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>

#include "QelProtocol.h"
#include "SocketControlServer.h"

int main() {
    // A peer that closes before its response is written costs a failed write, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto server = std::make_unique<Qel::SocketControlServer>();
    if (server->Init(std::string(STATISTIC_SOCKET_NAME)) < 0) {
        return 0;
    }
    for (;;) {
        usleep(1000000);
    }
}
