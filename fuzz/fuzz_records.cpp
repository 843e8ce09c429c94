// Feeds arbitrary byte streams from several peers into the server's own record handling: the
// read of whole records, handling by type, dispatch with its control gate, the client table,
// the statistics store, stop requests and the end of connections. The caller's thread plays
// the event loop over socket pairs, so that every input runs the same way.
//
// Input: a sequence of operations. Each starts with a byte whose low two bits pick a peer and
// whose next two bits pick what happens: 0 and 3 write the next N bytes (N is the following
// byte) to that peer's stream, 1 ends the peer's connection and opens a new one in its place,
// 2 writes like 0 and then hands everything pending to the server. Peers 0 and 1 run as the
// server's own user; 2 and 3 as another.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "QelClient.h"
#include "ServerProbe.h"

namespace {

using Qel::ServerProbe;

constexpr int PEERS = 4;

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

struct Peer {
    int near = -1;  // the server's end
    int far = -1;   // the peer's end
    Qel::RecordReader reader;
};

class Harness {
public:
    explicit Harness(Qel::SocketControlServer& s) : server(s) {
        for (int i = 0; i < PEERS; ++i) {
            Open(i);
        }
    }

    void Open(int i) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            Broken("socketpair");
        }
        fcntl(ends[1], F_SETFL, O_NONBLOCK);
        peers[i] = Peer();
        peers[i].near = ends[0];
        peers[i].far = ends[1];
        ServerProbe::AddClient(server, ends[0], i < 2);
    }

    // Ends peer i's connection the way the loop would: the server reads what is left, then
    // the end of the stream.
    void Close(int i) {
        Peer& peer = peers[i];
        close(peer.far);
        auto& clients = ServerProbe::Clients(server);
        for (int guard = 0; peer.near >= 0 && clients.count(peer.near) != 0; ++guard) {
            if (guard > 100000) {
                Broken("a closed connection never ended");
            }
            ServerProbe::Arrive(server, peer.near);
        }
        peer.near = -1;
        peer.far = -1;
    }

    void Write(int i, const uint8_t* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t sent = send(peers[i].far, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                done += static_cast<std::size_t>(sent);
            } else if (sent < 0 && errno == EAGAIN) {
                Pump();  // the server's side is full: let it read
            } else {
                return;  // the server ended this connection: what is left goes nowhere
            }
        }
    }

    // Hands every whole pending record to the server, as the loop would, and takes in what it
    // sends back.
    void Pump() {
        for (bool progress = true; progress;) {
            progress = false;
            for (Peer& peer : peers) {
                int pending = 0;
                if (peer.near >= 0 && ioctl(peer.near, FIONREAD, &pending) == 0 &&
                    pending >= static_cast<int>(sizeof(Message))) {
                    ServerProbe::Arrive(server, peer.near);
                    progress = true;
                    if (ServerProbe::Clients(server).count(peer.near) == 0) {
                        peer.near = -1;  // the server ended it; its descriptor may be reused
                    }
                }
                Drain();
            }
        }
    }

    // Everything the server sends is a response or one of its stop requests.
    void Drain() {
        for (Peer& peer : peers) {
            Message msg;
            bool complete = false;
            while (peer.far >= 0 && peer.reader.ReadSome(peer.far, msg, complete).Ok() && complete) {
                const bool stop = msg.type == MSG_REQUEST_ASYNC && msg.cmd == CMD_STOP_CLIENT;
                if (msg.type != MSG_RESPONSE && !stop) {
                    Broken("the server sent something other than a response or a stop");
                }
            }
        }
    }

    void Finish() {
        Pump();
        for (int i = 0; i < PEERS; ++i) {
            Close(i);
        }
        if (!ServerProbe::Clients(server).empty()) {
            Broken("a record outlived its connection");
        }
        auto& stats = ServerProbe::Stats(server);
        for (const auto& [ip, ports] : stats) {
            for (const auto& [port, entry] : ports) {
                if (entry.ip != ip || entry.port != port || entry.remain != -1) {
                    Broken("a stored entry does not match its keys");
                }
            }
        }
        stats.clear();
    }

    Peer peers[PEERS];

private:
    Qel::SocketControlServer& server;
};

Qel::SocketControlServer* server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Millions of log lines would only slow the search down.
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
    std::signal(SIGPIPE, SIG_IGN);
    server = new Qel::SocketControlServer();
    ServerProbe::RunWithoutWorker(*server);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Harness harness(*server);
    std::size_t at = 0;
    while (at < size) {
        const uint8_t op = data[at++];
        const int peer = op & 3;
        const int action = (op >> 2) & 3;
        if (action == 1) {
            harness.Close(peer);
            harness.Open(peer);
            continue;
        }
        const std::size_t length = at < size ? data[at++] : 0;
        const std::size_t take = length < size - at ? length : size - at;
        harness.Write(peer, data + at, take);
        at += take;
        if (action == 2) {
            harness.Pump();
        }
    }
    harness.Finish();
    return 0;
}
