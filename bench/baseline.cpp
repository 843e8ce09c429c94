// qel-bench-baseline: the least a server of this protocol can do, for qel-bench to compare
// against. One thread, one level-triggered epoll loop, one record read per readiness event;
// every synchronous request is written back as a response and nothing else happens.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "QelProtocol.h"

namespace {

struct Peer {
    uint8_t buffer[sizeof(Message)];
    std::size_t filled = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // A peer that leaves before its answer costs a failed write, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string name = argc > 1 ? argv[1] : "qel.bench.baseline";
    const int listener = socket_local_server(name.c_str(), 0, SOCK_STREAM);
    if (listener < 0) {
        std::perror("qel-bench-baseline: listen");
        return 1;
    }
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, listener, &event);
    std::vector<Peer> peers;
    epoll_event events[MAX_EVENTS];
    for (;;) {
        const int ready = epoll_wait(epollFd, events, MAX_EVENTS, -1);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0) {
                    continue;
                }
                if (static_cast<std::size_t>(peer) >= peers.size()) {
                    peers.resize(static_cast<std::size_t>(peer) + 1);
                }
                peers[static_cast<std::size_t>(peer)] = Peer();
                epoll_event peerEvent{};
                peerEvent.events = EPOLLIN | EPOLLRDHUP;
                peerEvent.data.fd = peer;
                epoll_ctl(epollFd, EPOLL_CTL_ADD, peer, &peerEvent);
                continue;
            }
            Peer& peer = peers[static_cast<std::size_t>(fd)];
            const ssize_t got = recv(fd, peer.buffer + peer.filled, sizeof(peer.buffer) - peer.filled, 0);
            if (got <= 0) {
                epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                continue;
            }
            peer.filled += static_cast<std::size_t>(got);
            if (peer.filled < sizeof(peer.buffer)) {
                continue;
            }
            peer.filled = 0;
            Message msg;
            std::memcpy(&msg, peer.buffer, sizeof(msg));
            if (msg.type == MSG_REQUEST_SYNC) {
                msg.type = MSG_RESPONSE;
                send(fd, &msg, sizeof(msg), MSG_NOSIGNAL);
            }
        }
    }
}
