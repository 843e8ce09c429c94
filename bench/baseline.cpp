// qel-bench-baseline: the least a server of this protocol can do, for qel-bench to compare
// against. One thread, one level-triggered epoll loop; every synchronous request is written
// back as a response at once and nothing else happens. Two ways to read:
// - one record per readiness event (the default): one recv of at most what the record lacks;
// - batching (--batching): one recv per readiness event into one 16 KiB scratch buffer, every
//   whole record in it handled in order, the incomplete tail kept in the connection's record
//   until the rest arrives. This is the limit of a server that reads that way.
//   qel-bench-baseline [--batching] [NAME]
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

constexpr std::size_t RECORD = sizeof(Message);

struct Peer {
    uint8_t buffer[RECORD];
    std::size_t filled = 0;
};

// Answers a synchronous request with the same record marked as a response.
void Handle(int fd, uint8_t* record) {
    uint32_t type;
    std::memcpy(&type, record + 4, sizeof(type));
    if (type == MSG_REQUEST_SYNC) {
        const uint32_t response = MSG_RESPONSE;
        std::memcpy(record + 4, &response, sizeof(response));
        send(fd, record, RECORD, MSG_NOSIGNAL);
    }
}

// One record per readiness event. False when the connection has ended.
bool ReadOne(int fd, Peer& peer) {
    const ssize_t got = recv(fd, peer.buffer + peer.filled, RECORD - peer.filled, 0);
    if (got <= 0) {
        return false;
    }
    peer.filled += static_cast<std::size_t>(got);
    if (peer.filled == RECORD) {
        peer.filled = 0;
        Handle(fd, peer.buffer);
    }
    return true;
}

// Everything the socket holds, up to the scratch buffer, in one call. The kept tail goes in
// front of the new bytes, so that every record is handled from one contiguous place.
bool ReadBatch(int fd, Peer& peer, std::vector<uint8_t>& scratch) {
    std::memcpy(scratch.data(), peer.buffer, peer.filled);
    const ssize_t got = recv(fd, scratch.data() + peer.filled, scratch.size() - peer.filled, 0);
    if (got <= 0) {
        return false;
    }
    const std::size_t total = peer.filled + static_cast<std::size_t>(got);
    std::size_t at = 0;
    for (; total - at >= RECORD; at += RECORD) {
        Handle(fd, scratch.data() + at);
    }
    peer.filled = total - at;
    std::memcpy(peer.buffer, scratch.data() + at, peer.filled);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that leaves before its answer costs a failed write, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    bool batching = false;
    std::string name = "qel.bench.baseline";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--batching") == 0) {
            batching = true;
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "usage: qel-bench-baseline [--batching] [NAME]\n");
            return 2;
        } else {
            name = argv[i];
        }
    }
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
    std::vector<uint8_t> scratch(16 * 1024);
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
            if (!(batching ? ReadBatch(fd, peer, scratch) : ReadOne(fd, peer))) {
                epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
            }
        }
    }
}
