// The statistics and control server: one worker thread with an epoll loop serving every peer of
// the abstract socket, fixed 200-byte records both ways.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "QelProtocol.h"
#include "Transfer.h"
#include "logging.h"

namespace Qel {

// What the server knows of one connection. A new record is all zero: not announced, no
// statistics, nothing pending, no control right.
struct ClientInfo {
    ClientInfo() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

    int32_t ip;
    int32_t port;
    bool waitResponse;
    uint32_t stat1;
    uint32_t stat2;
    Message requestMsg;
    Message recvMsg;
    // Any local process can reach an abstract socket and announce any pair, so the pair alone
    // proves nothing. Set when the connection is accepted, from the peer's kernel credentials:
    // the server's own user or root may use the control commands.
    bool controlAllowed;
    // The store's entry of this client's pair, found by its last report, so that the next one
    // replaces it without a search. Good while statsEntryEpoch equals the server's statsEpoch
    // (no entry has left the store since) and the pair has not been announced anew.
    ClientStatsInfo* statsEntry;
    uint64_t statsEntryEpoch;
    // Transfers in progress. recvFilled bytes of a record that has begun to arrive wait in
    // recvMsg (worker thread only); output holds what the peer has not taken yet, allocated
    // only while it holds something (guarded by mutex: other threads write too). Each deadline
    // is armed while its transfer is unfinished (guarded by mutex, as is the list).
    uint32_t recvFilled;
    OutputQueue* output;
    Deadline readDeadline;
    Deadline writeDeadline;
};
static_assert(std::is_trivially_copyable_v<ClientInfo>);

// Where each message-supplied handler parameter sits in args: packed in reverse declaration
// order, the last parameter at byte 0, each earlier one at the first offset past the later
// ones that is a multiple of its own width.
template <typename... Args>
struct ArgLayout {
    static constexpr std::array<std::size_t, sizeof...(Args)> Offsets() {
        constexpr std::array<std::size_t, sizeof...(Args)> sizes = {sizeof(Args)...};
        std::array<std::size_t, sizeof...(Args)> result{};
        std::size_t end = 0;
        for (std::size_t i = sizeof...(Args); i-- > 0;) {
            const std::size_t width = sizes[i];
            const std::size_t start = (end + width - 1) / width * width;
            result[i] = start;
            end = start + width;
        }
        return result;
    }
    static constexpr auto offsets = Offsets();
};

// The parameter list and result of a bound handler (a lambda).
template <typename F>
struct HandlerTraits : HandlerTraits<decltype(&F::operator())> {};
template <typename C, typename R, typename... A>
struct HandlerTraits<R (C::*)(A...) const> {
    using Result = R;
    using Values = std::tuple<A...>;
    using Layout = ArgLayout<A...>;
};

inline void PackResult(uint8_t (&ret)[MAX_RET_LEN], const ClientStatsInfo& result) {
    PackStatsInfo(ret, result);
}

class SocketControlServer {
public:
    SocketControlServer() = default;
    SocketControlServer(const SocketControlServer&) = delete;
    SocketControlServer& operator=(const SocketControlServer&) = delete;
    virtual ~SocketControlServer();

    int Init(const std::string& name);
    int DeInit();

    int ReadMessage(int fd, Message& message);
    int WriteMessage(int fd, const Message& message);

    // Sends cmd to the peer on fd as an asynchronous request, further arguments packed into
    // args like a handler's. The caller must not hold mutex.
    template <typename... Args>
    bool RequestAsync(int fd, ClientInfo& info, unsigned int cmd, Args&&... args);
    bool DoRequestAsync(int fd, ClientInfo& info);
    // Sends info.requestMsg and waits for the response. lock owns mutex on entry and on return;
    // info is the table's own record of fd; never called on the worker thread.
    bool DoRequestSync(int fd, ClientInfo& info, std::unique_lock<std::mutex>& lock);

private:
    friend struct ServerProbe;  // tests look at the tables and drive the members directly

    int InitServer(const std::string& name);
    void ThreadFunc();

    void HandleConnect();
    int InitPipeEpoll(int fd);
    void OnMessageArrive(int fd);
    void HandleDisConnect(int fd, ClientInfo& info);
    void PauseAccept();
    void ResumeAccept();

    bool TakeRecord(int fd, ClientInfo& info, const uint8_t* bytes);
    int QueueRecord(int fd, ClientInfo& info, const Message& message);
    int SendQueued(int fd, ClientInfo& info);
    void DropOutput(int fd, ClientInfo& info);
    void OnWritable(int fd);
    void WatchOutput(int fd, bool watch);
    void WakeWorker();
    int WaitTimeout();
    void ExpireDeadlines();
    void ReleaseTransfers(ClientInfo& info);

    int HandleMessage(int fd, ClientInfo& info);

    void Dispatch(int fd, ClientInfo& info);
    template <typename Handler>
    bool Call(Message& msg, Handler&& handler);
    template <typename Handler, typename Values>
    auto Apply(Handler&& handler, Values& values);
    template <typename Handler, typename Values, std::size_t... I>
    auto ApplyImpl(Handler&& handler, Values& values, std::index_sequence<I...>);

    ClientInfo& AddClient(int fd);
    ClientInfo* FindClient(int fd);
    void OnConnect(int fd, int ip, int port);
    int GetClient(int ip, int port, ClientInfo** info);
    void OnDisconnect(int fd);

    void ProcessStats(int fd, ClientInfo* info, uint64_t statValue1, uint32_t statValue2, uint32_t statValue3);
    ClientStatsInfo GetStats(int ip);
    ClientStatsInfo* StoreStats(const ClientStatsInfo& record);

    int ClientControl(int kind, int ip, int portFrom, int portTo);
    bool StartClient(int ip, int port);
    bool StopClient(int ip, int port);

    // A synchronous request in progress on another thread. ended is set, under mutex, when the
    // connection it waits on goes or the server stops, so that the waiter never reads a record
    // that the table has already dropped.
    struct SyncWait {
        const ClientInfo* info;
        bool ended;
    };
    void EndSyncWaits(const ClientInfo* info);

    // Descriptors: written by Init and DeInit with mutex held (DeInit closes them once the
    // worker has ended), read by the worker. wakeFd tells the worker that another thread has
    // armed a deadline, so that its wait ends in time.
    int epollFd = -1;
    int eventFd = -1;
    int serverFd = -1;
    int wakeFd = -1;
    // Changed only on the worker thread, with mutex held (HandleConnect, OnDisconnect), and by
    // DeInit after the worker has ended; the worker reads it without the lock.
    std::map<int, ClientInfo> clients;
    // The same records indexed by descriptor, so that the loop finds a connection's record in
    // one step; changed together with clients.
    std::vector<ClientInfo*> clientByFd;
    // Every connection by its announced pair (0, 0 until it announces), so that a stop finds
    // its phone without walking the table; several connections may share a pair, and the one
    // with the lowest descriptor answers for it. Changed together with clients.
    struct PairKey {
        int32_t ip;
        int32_t port;
        int fd;
        auto operator<=>(const PairKey&) const = default;
    };
    std::set<PairKey> clientByPair;
    std::thread worker;
    // Written under mutex, read by the worker at every pass without it.
    std::atomic<bool> inited{false};
    std::mutex mutex;
    std::condition_variable responseCond;
    // Worker thread only, no lock: the store of latest reports and disconnect markers, and the
    // count of entries handed out of it (which ends every client's statsEntry).
    std::map<int, std::map<int, ClientStatsInfo>> stats;
    uint64_t statsEpoch = 0;
    // Entries over all ips, against the store's bound, and the new pairs refused since it was
    // last full.
    std::size_t statsCount = 0;
    std::size_t statsRefused = 0;
    // Guarded by mutex.
    std::vector<SyncWait*> syncWaits;
    DeadlineList deadlines;
    // Worker thread only: where each readiness event's bytes land before they are handled.
    uint8_t scratch[SCRATCH_SIZE];
    // Written by Init before the worker starts: the user the control right goes to, with root.
    uid_t ownUid = 0;
    // Worker thread only: the listening socket is out of the wait after a failed accept.
    bool acceptPaused = false;
    bool acceptFailing = false;
    std::chrono::steady_clock::time_point acceptPausedAt;
};

// ---------------------------------------------------------------------------------------------
// Templates: argument marshalling and the server's own requests
// ---------------------------------------------------------------------------------------------

template <typename Handler>
bool SocketControlServer::Call(Message& msg, Handler&& handler) {
    using Traits = HandlerTraits<std::decay_t<Handler>>;
    typename Traits::Values values;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((std::get<I>(values) = ReadArg<std::tuple_element_t<I, typename Traits::Values>>(
              msg.args, Traits::Layout::offsets[I])),
         ...);
    }(std::make_index_sequence<std::tuple_size_v<typename Traits::Values>>{});
    if constexpr (std::is_void_v<typename Traits::Result>) {
        Apply(handler, values);
    } else {
        PackResult(msg.ret, Apply(handler, values));
    }
    return true;
}

template <typename Handler, typename Values>
auto SocketControlServer::Apply(Handler&& handler, Values& values) {
    return ApplyImpl(handler, values, std::make_index_sequence<std::tuple_size_v<Values>>{});
}

template <typename Handler, typename Values, std::size_t... I>
auto SocketControlServer::ApplyImpl(Handler&& handler, Values& values, std::index_sequence<I...>) {
    return handler(std::get<I>(values)...);
}

template <typename... Args>
bool SocketControlServer::RequestAsync(int fd, ClientInfo& info, unsigned int cmd, Args&&... args) {
    std::lock_guard<std::mutex> guard(mutex);
    if (!inited) {
        QelLogPrint(6, "Native", "SocketControlServer fail: invalid status");
        return false;
    }
    info.requestMsg.cmd = cmd;
    info.requestMsg.type = MSG_REQUEST_ASYNC;
    if constexpr (sizeof...(Args) > 0) {
        using Layout = ArgLayout<std::decay_t<Args>...>;
        std::size_t i = 0;
        ((WriteArg(info.requestMsg.args, Layout::offsets[i++], static_cast<std::decay_t<Args>>(args))), ...);
    }
    return DoRequestAsync(fd, info);
}

}  // namespace Qel
