// Feeds arbitrary byte streams from several peers into the server's own record handling: the
// assembly of records from the pieces each readiness event brings, handling by type, dispatch
// with its control gate, the client table and its pair index, the statistics store, the output
// queue of a peer that does not read, stop requests and the end of connections. The caller's
// thread plays the event loop, so that every input runs the same way.
//
// The connections are kept in memory by the harness. The server's own recv, send, close and
// epoll_ctl calls on them come here (the fuzzer is linked with --wrap) and behave as a stream
// socket's do: a receive takes what has been sent, up to its buffer; a send takes what fits in
// the few records' room a peer that does not read leaves (part of a record too), then EAGAIN;
// EPIPE once the peer has gone, and ECONNRESET for the server's next receive if the peer went
// with output unread. The kernel would add a system call to every step of every input and
// check nothing more; in memory, the harness also knows exactly what the server watches for.
//
// Input: a sequence of operations. Each starts with a byte whose low two bits pick a peer and
// whose next two bits pick what happens:
//   0  the next N bytes (N is the following byte) go to the peer's socket, no event yet;
//   1  the peer closes its connection (the server reads what is left, then the end of the
//      stream) and connects anew;
//   2  like 0, then one readiness event for the peer: the server takes everything the socket
//      holds, up to its scratch buffer, so bytes held back by 0 arrive together;
//   3  the peer stops reading what the server sends it, or starts again.
// Peers 0 and 1 run as the server's own user; 2 and 3 as another. Each input ends with every
// byte delivered and every queue flushed, and the tables then reset: the connections stay.
//
// What is checked, besides the sanitizers: the server sends nothing but responses and stop
// requests; every synchronous request is answered exactly once, in order, with its command
// and arguments unchanged; a drain answers exactly what a model of the store says, and the
// control commands do nothing for a peer without the right; the store holds exactly what the
// model holds, no ip without entries, and as many entries as it counts against its bound; the
// table, its pair index and the connections agree after every operation; a connection is
// watched for room to write exactly while output waits for it (otherwise the loop would either
// never send it or spin on a socket that is always writable); the server never uses a
// connection it has closed.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "ServerProbe.h"

// The server's log goes nowhere while fuzzing. Each line is still formatted, so that a bad
// format or argument is still found, but millions of lines cost no system call. With every
// log function defined here, the library's own are never linked into the fuzzer.
extern "C" void QelLogPrint(int /*level*/, const char* /*tag*/, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
}
void QelLogDeferFlush(bool /*defer*/) {}
void QelLogFlush() {}

// The system's own calls, for descriptors that are not the harness's connections.
extern "C" ssize_t __real_send(int fd, const void* data, std::size_t size, int flags);
extern "C" ssize_t __real_recv(int fd, void* data, std::size_t size, int flags);
extern "C" int __real_close(int fd);
extern "C" int __real_epoll_ctl(int epfd, int op, int fd, epoll_event* event);

namespace {

using Qel::ServerProbe;

constexpr int PEERS = 4;
constexpr std::size_t RECORD = sizeof(Message);
// What a peer that does not read leaves room for: a few records (as a socket's smallest send
// buffer would), so that responses and stop requests soon wait in the server's output queue,
// and half of one more, so that a record is also cut in two.
constexpr std::size_t PEER_ROOM = 4 * RECORD + RECORD / 2;
// Random bytes ask for a new connection at every fourth operation. A few per input reach every
// path a connection's end has; beyond them the request is ignored.
constexpr int MAX_RECONNECTS = 4;
constexpr int MAX_FD = 1024;

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// What the server must do with the records it takes, worked out independently of it: the
// store, and the response owed for every synchronous request.
struct Model {
    using Store = std::map<int32_t, std::map<int32_t, ClientStatsInfo>>;

    Store store;
    std::size_t count = 0;  // entries over all ips
    // Off once the server has ended a connection by itself, in the middle of what it was
    // given: which of those records it handled is then unknown.
    bool exact = true;

    // A new pair is refused while the store is full; each ip's own map counts as an entry.
    void Put(const ClientStatsInfo& entry) {
        const auto outer = store.find(entry.ip);
        if (outer != store.end() && outer->second.count(entry.port) != 0) {
            outer->second[entry.port] = entry;
            return;
        }
        if (count + store.size() >= MAX_STATS_ENTRIES) {
            return;
        }
        ++count;
        store[entry.ip][entry.port] = entry;
    }

    ClientStatsInfo Drain(int32_t ip) {
        ClientStatsInfo result;  // all zero, remain -1: nothing stored
        const auto outer = store.find(ip);
        if (outer == store.end()) {
            return result;
        }
        auto& ports = outer->second;
        result = ports.begin()->second;
        ports.erase(ports.begin());
        --count;
        result.remain = static_cast<int32_t>(ports.size());
        if (ports.empty()) {
            store.erase(outer);
        }
        return result;
    }
};

// Puts records together from a stream's pieces, as the reader of the stream does.
struct Assembly {
    uint8_t bytes[RECORD] = {};
    std::size_t filled = 0;

    // Every record the data completes goes to onRecord in order, until it returns false.
    template <typename OnRecord>
    void Put(const uint8_t* data, std::size_t size, OnRecord onRecord) {
        for (std::size_t at = 0; at < size;) {
            const std::size_t take = std::min(RECORD - filled, size - at);
            std::memcpy(bytes + filled, data + at, take);
            filled += take;
            at += take;
            if (filled == RECORD) {
                filled = 0;
                Message msg;
                std::memcpy(&msg, bytes, RECORD);
                if (!onRecord(msg)) {
                    return;
                }
            }
        }
    }
};

struct Peer {
    // The server's end, always the same number: a socket made once, never connected, that the
    // server never really closes (its close comes to the harness).
    int near = -1;
    bool open = false;  // neither side has ended the connection
    bool deaf = false;
    bool controlAllowed = false;
    // Bytes the peer has written that the server has not taken yet; the first inSocket of
    // them have been sent, the rest go with the next readiness event (the server cannot tell
    // one send from several: it only ever sees what the socket holds when it reads).
    std::vector<uint8_t> pending;
    std::size_t inSocket = 0;
    // The connection's state as the server's calls see it.
    bool serverClosed = false;
    bool peerGone = false;
    bool resetOwed = false;  // the peer went with output unread: the next empty read fails
    std::vector<uint8_t> toPeer;  // sent by the server, not yet read by the peer
    bool registered = false;  // in the server's epoll set
    uint32_t watched = 0;     // the events it asked for
    // The model's view of the connection: the pair announced, the record being put together
    // and the responses owed, oldest first.
    int32_t ip = 0;
    int32_t port = 0;
    Assembly sent;
    std::deque<Message> owed;
    // What the peer has read of a record the server is sending it.
    Assembly received;
};

template <typename T>
T Field(const Message& msg, std::size_t offset) {
    return ReadArg<T>(msg.args, offset);
}

// The harness's connections by the server's descriptor; null for every other descriptor.
Peer* wired[MAX_FD];

Peer* Wired(int fd) {
    return fd >= 0 && fd < MAX_FD ? wired[fd] : nullptr;
}

Peer& Usable(int fd) {
    Peer& peer = *wired[fd];
    if (peer.serverClosed) {
        Broken("the server used a connection it had closed");
    }
    return peer;
}

}  // namespace

extern "C" ssize_t __wrap_recv(int fd, void* data, std::size_t size, int flags) {
    if (Wired(fd) == nullptr) {
        return __real_recv(fd, data, size, flags);
    }
    Peer& peer = Usable(fd);
    if (peer.inSocket > 0 && size > 0) {
        const std::size_t take = std::min(size, peer.inSocket);
        std::memcpy(data, peer.pending.data(), take);
        peer.pending.erase(peer.pending.begin(), peer.pending.begin() + static_cast<std::ptrdiff_t>(take));
        peer.inSocket -= take;
        return static_cast<ssize_t>(take);
    }
    if (!peer.peerGone) {
        errno = EAGAIN;
        return -1;
    }
    if (peer.resetOwed) {
        peer.resetOwed = false;
        errno = ECONNRESET;
        return -1;
    }
    return 0;
}

extern "C" ssize_t __wrap_send(int fd, const void* data, std::size_t size, int flags) {
    if (Wired(fd) == nullptr) {
        return __real_send(fd, data, size, flags);
    }
    Peer& peer = Usable(fd);
    if ((flags & MSG_NOSIGNAL) == 0) {
        Broken("a send that would raise SIGPIPE");
    }
    if (peer.peerGone) {
        errno = EPIPE;
        return -1;
    }
    const std::size_t take = std::min(size, PEER_ROOM - peer.toPeer.size());
    if (take == 0) {
        errno = EAGAIN;
        return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    peer.toPeer.insert(peer.toPeer.end(), bytes, bytes + take);
    return static_cast<ssize_t>(take);
}

extern "C" int __wrap_close(int fd) {
    if (Wired(fd) == nullptr) {
        return __real_close(fd);
    }
    Usable(fd).serverClosed = true;
    wired[fd]->registered = false;  // as closing the last reference does
    return 0;
}

extern "C" int __wrap_epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
    if (Wired(fd) == nullptr) {
        return __real_epoll_ctl(epfd, op, fd, event);
    }
    Peer& peer = Usable(fd);
    if ((op == EPOLL_CTL_ADD) == peer.registered) {
        errno = peer.registered ? EEXIST : ENOENT;
        return -1;
    }
    peer.registered = op != EPOLL_CTL_DEL;
    peer.watched = peer.registered ? event->events : 0;
    return 0;
}

namespace {

class Harness {
public:
    explicit Harness(Qel::SocketControlServer& s) : server(s) {
        for (int i = 0; i < PEERS; ++i) {
            peers[i].controlAllowed = i < 2;
            Open(i);
        }
    }

    void Run(const uint8_t* data, std::size_t size) {
        reconnects = 0;
        std::size_t at = 0;
        while (at < size) {
            const uint8_t op = data[at++];
            const int i = op & 3;
            switch ((op >> 2) & 3) {
            case 1:
                if (reconnects < MAX_RECONNECTS) {
                    ++reconnects;
                    Close(i);
                    Open(i);
                }
                break;
            case 3:
                // Takes effect where the server next runs: before that, nobody could tell.
                peers[i].deaf = !peers[i].deaf;
                break;
            default: {
                const std::size_t length = at < size ? data[at++] : 0;
                const std::size_t take = std::min(length, size - at);
                if (peers[i].open) {
                    peers[i].pending.insert(peers[i].pending.end(), data + at, data + at + take);
                }
                at += take;
                if (((op >> 2) & 3) == 2) {
                    Event(i);
                    Settle();
                    CheckTables();
                }
                break;
            }
            }
        }
        Finish();
    }

private:
    // A new connection in place of the peer's, on the same descriptor number as before, so
    // that an input finds the same descriptors whatever ran before it (the lowest descriptor
    // answers for a shared pair, and stop-all goes in descriptor order).
    void Open(int i) {
        Peer& peer = peers[i];
        if (peer.near < 0) {
            peer.near = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (peer.near < 0 || peer.near >= MAX_FD) {
                Broken("a descriptor for a connection");
            }
            wired[peer.near] = &peer;
        }
        peer.serverClosed = false;
        peer.peerGone = false;
        peer.resetOwed = false;
        peer.toPeer.clear();
        peer.registered = false;
        peer.watched = 0;
        ServerProbe::AddClient(server, peer.near, peer.controlAllowed);
        peer.open = true;
        peer.deaf = false;
        peer.pending.clear();
        peer.inSocket = 0;
        peer.ip = peer.port = 0;
        peer.sent.filled = 0;
        peer.owed.clear();
        peer.received.filled = 0;
    }

    // The peer goes: the server reads what is left, then the end of the stream. Responses
    // to what it reads now find no reader: the first ends the connection, unless output was
    // already waiting in its queue (then it only joins the queue).
    void Close(int i) {
        Peer& peer = peers[i];
        if (!peer.open) {
            return;
        }
        Send(i);
        peer.peerGone = true;
        peer.resetOwed = !peer.toPeer.empty();
        peer.toPeer.clear();
        const Qel::ClientInfo* info = ServerProbe::Find(server, peer.near);
        const bool queueing = info != nullptr && info->output != nullptr;
        if (model.exact) {
            Feed(peer, peer.pending.size(), !queueing);
            Ended(peer);
        }
        for (int guard = 0; ServerProbe::Find(server, peer.near) != nullptr; ++guard) {
            if (guard > 100000) {
                Broken("a closed connection never ended");
            }
            ServerProbe::Arrive(server, peer.near);
        }
        Forget(peer);
        CheckTables();
    }

    // The server has ended the connection: it must have closed its descriptor, and nothing
    // the peer wrote or is owed counts any more.
    static void Forget(Peer& peer) {
        if (!peer.serverClosed) {
            Broken("a connection ended without its descriptor closed");
        }
        peer.open = false;
        peer.owed.clear();
        peer.pending.clear();
        peer.inSocket = 0;
    }

    // What the peer has written goes into its socket.
    void Send(int i) {
        Peer& peer = peers[i];
        if (peer.open) {
            peer.inSocket = peer.pending.size();
        }
    }

    // One readiness event, with everything the peer has written in the socket.
    void Event(int i) {
        Send(i);
        Take(i);
    }

    // The server takes what the socket holds, up to its scratch buffer.
    void Take(int i) {
        Peer& peer = peers[i];
        if (!peer.open) {
            return;
        }
        const std::size_t taken = std::min(peer.inSocket, Qel::SCRATCH_SIZE);
        const std::size_t left = peer.inSocket - taken;
        if (model.exact) {
            Feed(peer, taken, false);
        }
        ServerProbe::Arrive(server, peer.near);
        NoticeEnds();
        if (peer.open && peer.inSocket != left) {
            Broken("a readiness event that did not take what the socket held, up to the scratch buffer");
        }
    }

    // The first size pending bytes reach the server, in the model: every record they complete
    // is handled in order. With a peer that no longer reads, the first response fails and the
    // connection ends there.
    void Feed(Peer& peer, std::size_t size, bool endAtResponse) {
        peer.sent.Put(peer.pending.data(), size, [&](const Message& msg) {
            Handle(peer, msg);
            return !(endAtResponse && msg.type == MSG_REQUEST_SYNC);
        });
    }

    // What the server does with one whole record, in the model.
    void Handle(Peer& peer, const Message& msg) {
        if (msg.type != MSG_REQUEST_SYNC && msg.type != MSG_REQUEST_ASYNC) {
            return;
        }
        Message response = msg;
        response.type = MSG_RESPONSE;
        switch (msg.cmd) {
        case CMD_CLIENT_CONNECT:
            peer.port = Field<int32_t>(msg, 0);
            peer.ip = Field<int32_t>(msg, 4);
            break;
        case CMD_REPORT_STATS:
            model.Put(ClientStatsInfo(peer.ip, peer.port, static_cast<uint32_t>(Field<uint64_t>(msg, 8)),
                                           Field<uint32_t>(msg, 4), -1));
            break;
        case CMD_GET_STATS:
            if (peer.controlAllowed && IsControl(peer.ip, peer.port)) {
                PackStatsInfo(response.ret, model.Drain(Field<int32_t>(msg, 0)));
            }
            break;
        default:
            break;  // a start or stop changes nothing stored; its stop requests are checked as they come
        }
        if (msg.type == MSG_REQUEST_SYNC) {
            peer.owed.push_back(response);
        }
    }

    // A connection that has ended leaves its disconnect marker, unless it was the control
    // client's.
    void Ended(const Peer& peer) {
        if (!IsControl(peer.ip, peer.port)) {
            model.Put(ClientStatsInfo(peer.ip, peer.port, UINT32_MAX, UINT32_MAX, -1));
        }
    }

    // Connections the server has ended by itself (a bound passed, a failed send).
    void NoticeEnds() {
        for (Peer& peer : peers) {
            if (peer.open && ServerProbe::Find(server, peer.near) == nullptr) {
                Forget(peer);
                model.exact = false;
            }
        }
    }

    // Peers that read take in what the server sent them; what waits in the server's queues
    // then follows, until nothing moves any more. Deadlines that have passed are served as
    // the loop would.
    void Settle() {
        for (bool sent = true; sent;) {
            sent = false;
            for (Peer& peer : peers) {
                if (!peer.deaf && !peer.toPeer.empty()) {
                    Receive(peer);
                    // The peer made room: the server sends what waits for it (its EPOLLOUT).
                    const Qel::ClientInfo* info = peer.open ? ServerProbe::Find(server, peer.near) : nullptr;
                    if (info != nullptr && info->output != nullptr) {
                        if ((peer.watched & EPOLLOUT) == 0) {
                            Broken("output waits for a connection that is not watched for room");
                        }
                        ServerProbe::Writable(server, peer.near);
                        sent = true;
                    }
                }
            }
            ServerProbe::ExpireDeadlines(server);
            NoticeEnds();
        }
    }

    // Everything the server sends is a response, owed and exactly as the model says, or one
    // of its stop requests. The peer reads all that waits for it.
    void Receive(Peer& peer) {
        peer.received.Put(peer.toPeer.data(), peer.toPeer.size(), [&](const Message& msg) {
            Check(peer, msg);
            return true;
        });
        peer.toPeer.clear();
    }

    void Check(Peer& peer, const Message& msg) {
        if (msg.type == MSG_REQUEST_ASYNC && msg.cmd == CMD_STOP_CLIENT) {
            return;
        }
        if (msg.type != MSG_RESPONSE) {
            Broken("the server sent something other than a response or a stop");
        }
        if (!model.exact) {
            return;
        }
        if (peer.owed.empty()) {
            Broken("a response that no request asked for");
        }
        if (std::memcmp(&msg, &peer.owed.front(), RECORD) != 0) {
            Broken("a response other than the one owed (out of order, changed, or a drain the model disagrees with)");
        }
        peer.owed.pop_front();
    }

    // The table, its pair index and the connections agree.
    void CheckTables() {
        std::size_t open = 0;
        for (const Peer& peer : peers) {
            if (!peer.open) {
                continue;
            }
            ++open;
            const Qel::ClientInfo* info = ServerProbe::Find(server, peer.near);
            if (info == nullptr || &ServerProbe::Clients(server).at(peer.near) != info) {
                Broken("an open connection without its record");
            }
            if (!ServerProbe::PairIndexed(server, info->ip, info->port, peer.near)) {
                Broken("a connection missing from the pair index");
            }
            if (model.exact && (info->ip != peer.ip || info->port != peer.port)) {
                Broken("a connection's pair is not the one it announced last");
            }
            if (!peer.registered || (peer.watched & EPOLLIN) == 0 ||
                ((peer.watched & EPOLLOUT) != 0) != (info->output != nullptr)) {
                Broken("a connection not watched for input, or for room exactly while output waits");
            }
        }
        if (ServerProbe::Clients(server).size() != open || ServerProbe::PairIndexSize(server) != open) {
            Broken("a record or an index entry outlived its connection");
        }
    }

    // Every byte delivered, every queue flushed, every response owed received; the store as
    // the model has it. Then the tables start again, the connections kept.
    void Finish() {
        for (int i = 0; i < PEERS; ++i) {
            Peer& peer = peers[i];
            peer.deaf = false;
            for (int guard = 0; peer.open && !peer.pending.empty(); ++guard) {
                if (guard > 100000) {
                    Broken("bytes the server never took");
                }
                Event(i);
            }
        }
        Settle();
        CheckTables();
        for (Peer& peer : peers) {
            if (!peer.open) {
                continue;
            }
            const Qel::ClientInfo* info = ServerProbe::Find(server, peer.near);
            if (info->output != nullptr || peer.received.filled != 0) {
                Broken("output that never reached a reading peer");
            }
            if (model.exact && !peer.owed.empty()) {
                Broken("a synchronous request without its response");
            }
        }
        auto& stats = ServerProbe::Stats(server);
        std::size_t entries = 0;
        for (const auto& [ip, ports] : stats) {
            if (ports.empty()) {
                Broken("an ip left in the store without entries");
            }
            for (const auto& [port, entry] : ports) {
                if (entry.ip != ip || entry.port != port || entry.remain != -1) {
                    Broken("a stored entry does not match its keys");
                }
            }
            entries += ports.size();
        }
        if (entries != ServerProbe::StatsCount(server) || entries > MAX_STATS_ENTRIES) {
            Broken("the store's count is not its entries, or past its bound");
        }
        if (model.exact) {
            auto stored = model.store.begin();
            for (const auto& [ip, ports] : stats) {
                if (stored == model.store.end() || stored->first != ip || stored->second.size() != ports.size() ||
                    !std::equal(ports.begin(), ports.end(), stored->second.begin(), [](const auto& a, const auto& b) {
                        return a.first == b.first && std::memcmp(&a.second, &b.second, sizeof(a.second)) == 0;
                    })) {
                    Broken("the store differs from what the peers sent");
                }
                ++stored;
            }
            if (stored != model.store.end()) {
                Broken("the store lost entries");
            }
        }

        ServerProbe::Reset(server);
        model = Model();
        for (int i = 0; i < PEERS; ++i) {
            Peer& peer = peers[i];
            if (!peer.open) {
                Open(i);
            }
            peer.ip = peer.port = 0;
            peer.sent.filled = 0;
        }
    }

    Qel::SocketControlServer& server;
    Peer peers[PEERS];
    Model model;
    int reconnects = 0;
};

Harness* harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN);
    auto* server = new Qel::SocketControlServer();
    ServerProbe::RunWithoutWorker(*server);
    harness = new Harness(*server);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    harness->Run(data, size);
    return 0;
}
