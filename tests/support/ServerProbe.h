// Reaches into the server for what a peer cannot see, and drives its worker-side members
// directly where a test or the fuzzer needs to.
#pragma once

#include <sys/epoll.h>

#include <map>
#include <mutex>

#include "SocketControlServer.h"

namespace Qel {

// Tables are read only once the worker has stopped; a synchronous request runs under the
// server's lock, as its contract requires.
struct ServerProbe {
    static std::map<int, std::map<int, ClientStatsInfo>>& Stats(SocketControlServer& server) { return server.stats; }
    static std::map<int, ClientInfo>& Clients(SocketControlServer& server) { return server.clients; }
    static int Read(SocketControlServer& server, int fd, Message& msg) { return server.ReadMessage(fd, msg); }
    static int Write(SocketControlServer& server, int fd, const Message& msg) { return server.WriteMessage(fd, msg); }
    static bool RequestSync(SocketControlServer& server, int fd, const Message& request, Message* response);
    static pthread_t Worker(SocketControlServer& server) { return server.worker.native_handle(); }

    // The worker's side without the worker: the caller's thread plays the event loop.
    static void RunWithoutWorker(SocketControlServer& server) {
        server.epollFd = epoll_create1(EPOLL_CLOEXEC);
        server.inited = true;
    }
    static void AddClient(SocketControlServer& server, int fd, bool controlAllowed) {
        server.InitPipeEpoll(fd);
        server.AddClient(fd).controlAllowed = controlAllowed;
    }
    static void Arrive(SocketControlServer& server, int fd) { server.OnMessageArrive(fd); }
};

}  // namespace Qel
