#include "SocketControlServer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "logging.h"

namespace Qel {

namespace {

constexpr uint64_t TYPE_MASK = 0xFFFFFFFFULL;
constexpr uint64_t FD_MASK = 0xFFFFFFFF00000000ULL;
// The wake-up of the worker by another thread; not a peer's event.
constexpr uint32_t EVENT_WAKE = 38;
constexpr auto ACCEPT_RETRY = std::chrono::seconds(1);
// A start only logs, one line per port, on the one worker thread: a range over all 2^32 ports
// would hold every other peer up for hours. No phone range needs more than all real ports.
constexpr int64_t MAX_START_RANGE = 65536;

void CloseFd(int& fd) {
    if (fd > 0) {
        close(fd);
    }
    fd = -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------------------------

SocketControlServer::~SocketControlServer() {
    DeInit();
}

int SocketControlServer::Init(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex);
    if (inited) {
        QelLogPrint(6, "Native", "SocketControlServer has already been inited");
        return -1;
    }
    epollFd = epoll_create(MAX_EVENTS);
    if (epollFd < 0) {
        QelLogPrint(6, "Native", "cannot create epoll fd: %d", errno);
        return epollFd;
    }
    eventFd = eventfd(0, 0);
    if (eventFd < 0) {
        QelLogPrint(6, "Native", "eventfd create error: %d", errno);
        CloseFd(epollFd);
        return -1;
    }
    epoll_event exitEvent{};
    exitEvent.events = EPOLLIN;
    exitEvent.data.u64 = EVENT_EXIT;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, eventFd, &exitEvent) < 0) {
        const int err = errno;
        QelLogPrint(6, "Native", "add epoll event fail: %d", err);
        CloseFd(eventFd);
        CloseFd(epollFd);
        return -err;
    }
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event wakeEvent{};
    wakeEvent.events = EPOLLIN;
    wakeEvent.data.u64 = EVENT_WAKE;
    if (wakeFd < 0 || epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &wakeEvent) < 0) {
        const int err = errno;
        QelLogPrint(6, "Native", "add epoll event fail: %d", err);
        CloseFd(wakeFd);
        CloseFd(eventFd);
        CloseFd(epollFd);
        return -err;
    }
    if (InitServer(name) != 0) {
        CloseFd(wakeFd);
        CloseFd(eventFd);
        CloseFd(epollFd);
        return -1;
    }
    acceptPaused = false;
    acceptFailing = false;
    ownUid = geteuid();
    inited = true;
    worker = std::thread(&SocketControlServer::ThreadFunc, this);
    return 0;
}

int SocketControlServer::InitServer(const std::string& name) {
    serverFd = socket_local_server(name.c_str(), 0, SOCK_STREAM);
    if (serverFd < 0) {
        QelLogPrint(6, "Native", "cannot create SocketControlServer server fd: %d", errno);
        return serverFd;
    }
    epoll_event connectEvent{};
    connectEvent.events = EPOLLIN;
    connectEvent.data.u64 = EVENT_CONNECT;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, serverFd, &connectEvent) < 0) {
        const int err = errno;
        CloseFd(serverFd);
        QelLogPrint(6, "Native", "add epoll event fail: %d", err);
        return -err;
    }
    return 0;
}

int SocketControlServer::DeInit() {
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!inited) {
            return -2;
        }
        inited = false;
        if (eventFd > 0) {
            eventfd_write(eventFd, 1);
        }
        EndSyncWaits(nullptr);
        responseCond.notify_all();
    }
    if (worker.joinable()) {
        worker.join();
    }
    deadlines.Clear();
    for (auto& [fd, info] : clients) {
        ReleaseTransfers(info);
        close(fd);
    }
    clients.clear();
    clientByFd.clear();
    clientByPair.clear();
    CloseFd(wakeFd);
    CloseFd(eventFd);
    CloseFd(serverFd);
    CloseFd(epollFd);
    return 0;
}

void SocketControlServer::ThreadFunc() {
    epoll_event events[MAX_EVENTS];
    QelLogDeferFlush(true);  // a write per pass, not per line
    while (inited) {
        const int timeout = WaitTimeout();
        QelLogFlush();
        const int count = epoll_wait(epollFd, events, MAX_EVENTS, timeout);
        if (count < 0) {
            QelLogPrint(6, "Native", "epoll wait fail, errno: %d", errno);
            continue;
        }
        bool exit = false;
        for (int i = 0; i < count && !exit; ++i) {
            const uint64_t data = events[i].data.u64;
            const auto tag = static_cast<uint32_t>(data & TYPE_MASK);
            const auto fd = static_cast<int>((data & FD_MASK) >> 32);
            switch (tag) {
            case EVENT_CONNECT:
                HandleConnect();
                break;
            case EVENT_READ:
                // Input first: what a peer sent before it went is still handled.
                if ((events[i].events & ~static_cast<uint32_t>(EPOLLOUT)) != 0) {
                    OnMessageArrive(fd);
                }
                if ((events[i].events & EPOLLOUT) != 0) {
                    OnWritable(fd);
                }
                break;
            case EVENT_WAKE: {
                eventfd_t value;
                eventfd_read(wakeFd, &value);  // only to take the new deadline into the wait
                break;
            }
            case EVENT_EXIT:
                QelLogPrint(4, "Native", "Exit event called");
                exit = true;
                break;
            default:
                break;
            }
        }
        ExpireDeadlines();
        if (acceptPaused && Clock::now() >= acceptPausedAt + ACCEPT_RETRY) {
            ResumeAccept();
        }
    }
    QelLogFlush();
}

// How long the loop may sleep: until the earliest deadline, or for ever when none is pending.
int SocketControlServer::WaitTimeout() {
    std::optional<Clock::time_point> due;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (const Deadline* front = deadlines.Front()) {
            due = front->at;
        }
    }
    if (acceptPaused && (!due || acceptPausedAt + ACCEPT_RETRY < *due)) {
        due = acceptPausedAt + ACCEPT_RETRY;
    }
    if (!due) {
        return -1;  // an idle server sleeps in the kernel
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}


// ---------------------------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------------------------

void SocketControlServer::HandleConnect() {
    std::lock_guard<std::mutex> guard(mutex);
    if (serverFd < 0 || epollFd < 0) {
        QelLogPrint(6, "Native", "Invalid socket get connection?");
        return;
    }
    const int fd = accept4(serverFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // Out of descriptors the pending connection stays queued and the listening socket stays
        // readable: keep watching it and the loop would spin, logging on every pass. Stop
        // watching it until a connection ends, or a second has passed, and log the episode once.
        const bool exhausted = err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
        if (!exhausted || !acceptFailing) {
            QelLogPrint(6, "Native", "Fail to accept new client: %d", err);
        }
        if (exhausted) {
            acceptFailing = true;
            PauseAccept();
        }
        return;
    }
    acceptFailing = false;
    if (InitPipeEpoll(fd) != 0) {
        QelLogPrint(6, "Native", "Fail to register epoll event for new client");
        close(fd);
        return;
    }
    ClientInfo& info = AddClient(fd);
    ucred cred{};
    socklen_t credLen = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) == 0) {
        info.controlAllowed = cred.uid == 0 || cred.uid == ownUid;
    }
    QelLogPrint(4, "Native", "New client connected %d", fd);
}

int SocketControlServer::InitPipeEpoll(int fd) {
    epoll_event event{};
    event.events = CLIENT_EVENTS;
    event.data.u64 = ConnectionEventData(fd);
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) < 0) {
        const int err = errno;
        QelLogPrint(6, "Native", "add epoll event fail: %d", err);
        return -err;
    }
    return 0;
}

void SocketControlServer::PauseAccept() {
    epoll_event event{};
    event.events = 0;
    event.data.u64 = EVENT_CONNECT;
    epoll_ctl(epollFd, EPOLL_CTL_MOD, serverFd, &event);
    acceptPaused = true;
    acceptPausedAt = Clock::now();
}

void SocketControlServer::ResumeAccept() {
    if (!acceptPaused) {
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = EVENT_CONNECT;
    epoll_ctl(epollFd, EPOLL_CTL_MOD, serverFd, &event);
    acceptPaused = false;
}

void SocketControlServer::HandleDisConnect(int fd, ClientInfo& /*info*/) {
    std::lock_guard<std::mutex> guard(mutex);
    if (fd < 0 || epollFd < 0) {
        QelLogPrint(6, "Native", "Invalid socket get disconnect?");
        return;
    }
    QelLogPrint(4, "Native", "Client disconnected %d", fd);
    if (epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr) < 0) {
        QelLogPrint(6, "Native", "Fail to delete old socket epoll event: %d", errno);
    }
    OnDisconnect(fd);
    // A descriptor has come free: a connection that could not be accepted may be now.
    ResumeAccept();
}

// ---------------------------------------------------------------------------------------------
// Requests and responses
// ---------------------------------------------------------------------------------------------

int SocketControlServer::HandleMessage(int fd, ClientInfo& info) {
    switch (info.recvMsg.type) {
    case MSG_REQUEST_SYNC: {
        Dispatch(fd, info);
        info.recvMsg.type = MSG_RESPONSE;
        int result = 0;
        {
            // Other threads write to this connection too: one record at a time through its queue.
            std::lock_guard<std::mutex> guard(mutex);
            result = WriteMessage(fd, info.recvMsg);
        }
        if (result != 0) {
            QelLogPrint(6, "Native", "Recv SocketControlServer fail, cannot send return message");
            return result;
        }
        return 0;
    }
    case MSG_REQUEST_ASYNC:
        Dispatch(fd, info);
        return 0;
    case MSG_RESPONSE: {
        std::lock_guard<std::mutex> guard(mutex);
        if (!info.waitResponse) {
            QelLogPrint(5, "Native", "No valid request, discard unknown response message");
            return 0;
        }
        std::memcpy(info.requestMsg.ret, info.recvMsg.ret, MAX_RET_LEN);
        info.waitResponse = false;
        // One condition serves every connection: wake them all so that the waiter of this
        // connection returns now, not at its deadline.
        responseCond.notify_all();
        return 0;
    }
    default:
        QelLogPrint(5, "Native", "discard invalid message type: %x", info.recvMsg.type);
        return 0;
    }
}

bool SocketControlServer::DoRequestAsync(int fd, ClientInfo& info) {
    if (WriteMessage(fd, info.requestMsg) != 0) {
        QelLogPrint(6, "Native", "Send SocketControlServer fail, cannot send message");
        return false;
    }
    return true;
}

bool SocketControlServer::DoRequestSync(int fd, ClientInfo& info, std::unique_lock<std::mutex>& lock) {
    info.waitResponse = true;
    if (WriteMessage(fd, info.requestMsg) != 0) {
        QelLogPrint(6, "Native", "Send SocketControlServer fail, cannot send message");
        return false;
    }
    SyncWait wait{&info, false};
    syncWaits.push_back(&wait);
    const auto deadline = Clock::now() + std::chrono::seconds(MAX_WAIT_RESPONSE_TIME);
    // ended is tested first: once it is set the record may be gone.
    const bool done =
        responseCond.wait_until(lock, deadline, [&] { return wait.ended || !inited || !info.waitResponse; });
    std::erase(syncWaits, &wait);
    if (!done) {
        QelLogPrint(6, "Native", "Fail to receive remote response");
        return false;
    }
    if (!inited) {
        QelLogPrint(5, "Native", "SocketControlServer interrupted by deinit");
        return false;
    }
    if (wait.ended) {
        // The connection ended before its response came: there is nothing to hand back.
        QelLogPrint(6, "Native", "Fail to receive remote response");
        return false;
    }
    return true;
}

void SocketControlServer::EndSyncWaits(const ClientInfo* info) {
    bool woke = false;
    for (SyncWait* wait : syncWaits) {
        if (info == nullptr || wait->info == info) {
            wait->ended = true;
            woke = true;
        }
    }
    if (woke) {
        responseCond.notify_all();
    }
}

// ---------------------------------------------------------------------------------------------
// Command dispatch
// ---------------------------------------------------------------------------------------------

void SocketControlServer::Dispatch(int fd, ClientInfo& info) {
    Message& msg = info.recvMsg;
    switch (msg.cmd) {
    case CMD_CLIENT_CONNECT:
        Call(msg, [this, fd](int32_t ip, int32_t port) { OnConnect(fd, ip, port); });
        return;
    case CMD_REPORT_STATS:
        Call(msg, [this, fd, &info](uint64_t statValue1, uint32_t statValue2, uint32_t statValue3) {
            ProcessStats(fd, &info, statValue1, statValue2, statValue3);
        });
        return;
    case CMD_CLIENT_CONTROL:
    case CMD_GET_STATS:
        if (!IsControl(info.ip, info.port) || !info.controlAllowed) {
            QelLogPrint(6, "Native", "Recv cmd call from bad client");
            return;
        }
        if (msg.cmd == CMD_CLIENT_CONTROL) {
            Call(msg, [this](int32_t kind, int32_t ip, int32_t portFrom, int32_t portTo) {
                ClientControl(kind, ip, portFrom, portTo);
            });
        } else {
            Call(msg, [this](int32_t ip) { return GetStats(ip); });
        }
        return;
    default:
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// Client identity
// ---------------------------------------------------------------------------------------------

ClientInfo& SocketControlServer::AddClient(int fd) {
    ClientInfo& info = clients.insert_or_assign(fd, ClientInfo()).first->second;
    clientByPair.insert({0, 0, fd});
    const auto index = static_cast<std::size_t>(fd);
    if (index >= clientByFd.size()) {
        clientByFd.resize(index + 1);
    }
    clientByFd[index] = &info;
    return info;
}

ClientInfo* SocketControlServer::FindClient(int fd) {
    const auto index = static_cast<std::size_t>(fd);
    return fd >= 0 && index < clientByFd.size() ? clientByFd[index] : nullptr;
}

void SocketControlServer::OnConnect(int fd, int ip, int port) {
    ClientInfo* info = FindClient(fd);
    if (info == nullptr) {
        return;
    }
    // The index keeps its node: a phone that announces again costs no allocation.
    auto node = clientByPair.extract({info->ip, info->port, fd});
    node.value() = {ip, port, fd};
    clientByPair.insert(std::move(node));
    info->ip = ip;
    info->port = port;
    info->statsEntry = nullptr;  // another pair, another entry
    if (IsControl(ip, port)) {
        QelLogPrint(4, "Native", "Command client connect");
    } else {
        QelLogPrint(4, "Native", "New client connect ip[%d] port[%d]", ip, port);
    }
}

// The connection of the lowest descriptor among those that announced the pair.
int SocketControlServer::GetClient(int ip, int port, ClientInfo** info) {
    const auto it = clientByPair.lower_bound({ip, port, INT32_MIN});
    if (it == clientByPair.end() || it->ip != ip || it->port != port) {
        return -1;
    }
    *info = FindClient(it->fd);
    return it->fd;
}

void SocketControlServer::OnDisconnect(int fd) {
    const auto it = clients.find(fd);
    if (it == clients.end()) {
        return;
    }
    const ClientInfo& info = it->second;
    if (!IsControl(info.ip, info.port)) {
        StoreStats(ClientStatsInfo(info.ip, info.port, UINT32_MAX, UINT32_MAX, -1));
    }
    EndSyncWaits(&info);
    ReleaseTransfers(it->second);
    clientByPair.erase({info.ip, info.port, fd});
    clientByFd[static_cast<std::size_t>(fd)] = nullptr;
    clients.erase(it);
    close(fd);
}

// ---------------------------------------------------------------------------------------------
// Statistics store
// ---------------------------------------------------------------------------------------------

// A pair that has an entry is always replaced in place; a new pair is refused while the store
// is full. Null when refused.
ClientStatsInfo* SocketControlServer::StoreStats(const ClientStatsInfo& record) {
    const auto outer = stats.find(record.ip);
    if (outer != stats.end()) {
        const auto inner = outer->second.find(record.port);
        if (inner != outer->second.end()) {
            inner->second = record;
            return &inner->second;
        }
    }
    // Each ip's own map counts as one more entry, so that pairs spread over many ips are
    // bounded as tightly as pairs of one.
    if (statsCount + stats.size() >= MAX_STATS_ENTRIES) {
        // Logged once per episode, like a failed accept: a flood would otherwise log per record.
        if (statsRefused++ == 0) {
            QelLogPrint(5, "Native", "Statistics store full: %zu entries", statsCount);
        }
        return nullptr;
    }
    ++statsCount;
    auto& ports = outer != stats.end() ? outer->second : stats[record.ip];
    return &ports.emplace(record.port, record).first->second;
}

void SocketControlServer::ProcessStats(int /*fd*/, ClientInfo* info, uint64_t statValue1, uint32_t statValue2,
                                       uint32_t /*statValue3*/) {
    info->stat1 = static_cast<uint32_t>(statValue1);
    info->stat2 = statValue2;
    const ClientStatsInfo record(info->ip, info->port, info->stat1, info->stat2, -1);
    // A phone reports again and again: replace its entry in place while it is known to stand.
    if (info->statsEntry != nullptr && info->statsEntryEpoch == statsEpoch) {
        *info->statsEntry = record;
        return;
    }
    info->statsEntry = StoreStats(record);
    info->statsEntryEpoch = statsEpoch;
}

ClientStatsInfo SocketControlServer::GetStats(int ip) {
    ClientStatsInfo result;
    const auto outer = stats.find(ip);
    if (outer == stats.end() || outer->second.empty()) {
        return result;
    }
    auto& ports = outer->second;
    const auto first = ports.begin();
    result.ip = first->second.ip;
    result.port = first->second.port;
    result.stat1 = first->second.stat1;
    result.stat2 = first->second.stat2;
    ports.erase(first);
    ++statsEpoch;  // an entry is gone: no client may replace it in place any more
    result.remain = static_cast<int32_t>(ports.size());
    if (ports.empty()) {
        stats.erase(outer);  // a scan of many ips leaves nothing behind
    }
    --statsCount;
    if (statsRefused > 0) {
        QelLogPrint(4, "Native", "Statistics store has room again, %zu entries were refused", statsRefused);
        statsRefused = 0;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Client control
// ---------------------------------------------------------------------------------------------

int SocketControlServer::ClientControl(int kind, int ip, int portFrom, int portTo) {
    if (portFrom > portTo) {
        return -1;
    }
    if (kind != CONTROL_START && kind != CONTROL_STOP) {
        return 0;  // accepted and ignored; no need to walk the range for nothing
    }
    if (kind == CONTROL_START && static_cast<int64_t>(portTo) - portFrom + 1 > MAX_START_RANGE) {
        QelLogPrint(6, "Native", "Start range too large, ip:%d, port:%d-%d", ip, portFrom, portTo);
        return -1;
    }
    // A 64-bit counter, so that a range ending at the largest port ends instead of wrapping.
    for (int64_t port = portFrom; port <= portTo; ++port) {
        const int p = static_cast<int>(port);
        const bool ok = kind == CONTROL_START ? StartClient(ip, p) : StopClient(ip, p);
        if (!ok) {
            return -1;
        }
    }
    return 0;
}

bool SocketControlServer::StartClient(int ip, int port) {
    QelLogPrint(4, "Native", "Call start phone, ip:%d, port:%d", ip, port);
    return true;
}

bool SocketControlServer::StopClient(int ip, int port) {
    if (ip == -1 && port == -1) {
        QelLogPrint(4, "Native", "Call stop all phone");
        // The walk runs unlocked: only this thread changes the table, and each send takes the
        // lock itself. A failed send is logged by the send and the walk goes on.
        for (auto& [fd, client] : clients) {
            RequestAsync(fd, client, CMD_STOP_CLIENT);
        }
        return true;
    }
    QelLogPrint(4, "Native", "Call stop phone, ip:%d, port:%d", ip, port);
    ClientInfo* info = nullptr;
    const int fd = GetClient(ip, port, &info);
    if (fd < 0) {
        QelLogPrint(6, "Native", "No such client, ip:%d, port:%d", ip, port);
        return false;
    }
    return RequestAsync(fd, *info, CMD_STOP_CLIENT);
}

}  // namespace Qel
