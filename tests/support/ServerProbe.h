// Reaches into the server for what a peer cannot see, and drives its worker-side members
// directly where a test or the fuzzer needs to.
#pragma once

#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "SocketControlServer.h"

namespace Qel {

// Tables are read only once the worker has stopped; a synchronous request runs under the
// server's lock, as its contract requires.
struct ServerProbe {
    static std::map<int, std::map<int, ClientStatsInfo>>& Stats(SocketControlServer& server) { return server.stats; }
    static std::map<int, ClientInfo>& Clients(SocketControlServer& server) { return server.clients; }
    // The store's own count of its entries, which its bound is held against.
    static std::size_t StatsCount(SocketControlServer& server) { return server.statsCount; }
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
    static void Writable(SocketControlServer& server, int fd) { server.OnWritable(fd); }
    static void ExpireDeadlines(SocketControlServer& server) { server.ExpireDeadlines(); }
    static ClientInfo* Find(SocketControlServer& server, int fd) { return server.FindClient(fd); }
    static std::size_t PairIndexSize(SocketControlServer& server) { return server.clientByPair.size(); }
    static bool PairIndexed(SocketControlServer& server, int32_t ip, int32_t port, int fd) {
        return server.clientByPair.count({ip, port, fd}) != 0;
    }

    // Every connection as if just accepted (its control right kept) and an empty store, its
    // socket left as it is: the fuzzer starts each input from the same state without making
    // new connections. Nothing may be in flight: no partial record in or out.
    static void Reset(SocketControlServer& server) {
        std::lock_guard<std::mutex> guard(server.mutex);
        server.clientByPair.clear();
        for (auto& [fd, info] : server.clients) {
            if (info.output != nullptr) {
                server.WatchOutput(fd, false);
            }
            server.ReleaseTransfers(info);
            const bool controlAllowed = info.controlAllowed;
            info = ClientInfo();
            info.controlAllowed = controlAllowed;
            server.clientByPair.insert({0, 0, fd});
        }
        server.deadlines.Clear();
        server.stats.clear();
        server.statsEpoch = 0;
        server.statsCount = 0;
        server.statsRefused = 0;
    }
};

}  // namespace Qel
