// The client side of the protocol: connect to the server, build and parse records at their
// byte offsets, announce, report, drain statistics, start and stop phones, and take in the
// server's own requests. Every call ends with a Status; none throws or waits without bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "QelProtocol.h"
#include "UniqueFd.h"

namespace Qel {

enum class Errc {
    Ok,
    NotRunning,      // nothing listens on the socket name
    ConnectionLost,  // the server closed the connection or it failed
    TimedOut,        // no whole record within the time-out
    ShortRead,       // the stream ended in the middle of a record
    Protocol,        // a record that makes no sense here (a response of another command)
    Refused,         // the server did not carry out a control command for this connection
    System,          // any other failed call; sysError says which
};

struct Status {
    Errc code = Errc::Ok;
    int sysError = 0;

    bool Ok() const { return code == Errc::Ok; }
    explicit operator bool() const { return Ok(); }
    std::string Describe() const;
};

using Millis = std::chrono::milliseconds;
inline constexpr Millis DEFAULT_TIMEOUT{7000};  // longer than any wait of the server's own
// Requests a drain keeps outstanding: enough to keep the server's worker busy between two of
// our reads, small enough that the requests and responses in flight fit the socket buffers.
inline constexpr int DEFAULT_DRAIN_DEPTH = 32;

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

Message MakeMessage(uint32_t cmd, uint32_t type);
Message ConnectMessage(int32_t ip, int32_t port, uint32_t type = MSG_REQUEST_ASYNC);
Message ReportMessage(uint64_t statValue1, uint32_t statValue2, uint32_t statValue3,
                      uint32_t type = MSG_REQUEST_ASYNC);
Message ControlMessage(int32_t kind, int32_t ip, int32_t portFrom, int32_t portTo,
                       uint32_t type = MSG_REQUEST_SYNC);
Message GetStatsMessage(int32_t ip, uint32_t type = MSG_REQUEST_SYNC);

// A disconnect marker is the entry whose two statistics are all bits set.
inline bool IsDisconnectMarker(const ClientStatsInfo& info) {
    return info.stat1 == UINT32_MAX && info.stat2 == UINT32_MAX;
}

// Puts whole records together from a byte stream that arrives in pieces.
class RecordReader {
public:
    // Reads what fd has now without waiting. Ok with complete set when a record is whole;
    // Ok without it when more is to come; ConnectionLost or ShortRead at the end of the stream.
    Status ReadSome(int fd, Message& out, bool& complete);
    bool Empty() const { return filled == 0; }

private:
    uint8_t buffer[sizeof(Message)] = {};
    std::size_t filled = 0;
};

// ---------------------------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------------------------

// Opens a non-blocking connection to the abstract socket name, with the full-length address.
Status ConnectSocket(const std::string& name, UniqueFd& out);

// Who runs the server, as the kernel recorded it when the server began listening: a connected
// client learns it without sending a byte, and it cannot be forged by the peer.
struct ServerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
Status ReadServerCredentials(int fd, ServerCredentials& out);

struct DrainOptions {
    int depth = DEFAULT_DRAIN_DEPTH;
    std::size_t limit = SIZE_MAX;
    // When not 0, takes no more than this many times what the first answer counts (its entry
    // and the remain after it): what was stored when the drain began. Phones that report
    // faster than a drain takes their entries cannot then keep it going for ever. More than
    // once lets a drain reach the highest ports although the lowest, handed out first, come
    // back meanwhile with their next reports.
    unsigned upToFirstCount = 0;
};

class Connection {
public:
    using RequestCallback = std::function<void(const Message&)>;

    Status Connect(const std::string& name = STATISTIC_SOCKET_NAME);
    // Connects and announces the control identity.
    Status ConnectControl(const std::string& name = STATISTIC_SOCKET_NAME);
    void Close() { fd.Reset(); }
    int Fd() const { return fd.Get(); }

    Status Send(const Message& msg, Millis timeout = DEFAULT_TIMEOUT);
    // Sends count whole records in as few calls as the socket allows.
    Status SendRecords(const Message* msgs, std::size_t count, Millis timeout = DEFAULT_TIMEOUT);
    Status Receive(Message& msg, Millis timeout = DEFAULT_TIMEOUT);
    // Sends msg as a synchronous request and waits for its response, which replaces msg.
    // Requests of the server's that arrive meanwhile go to the callback or are kept for
    // PollServerRequest.
    Status Request(Message& msg, Millis timeout = DEFAULT_TIMEOUT);
    // One round trip of a command the server does not handle: everything sent before it on
    // this connection has been handled when it returns.
    Status Barrier(Millis timeout = DEFAULT_TIMEOUT);

    Status Announce(int32_t ip, int32_t port);
    Status Report(uint64_t statValue1, uint32_t statValue2, uint32_t statValue3 = 0);
    // Refused when the server did not grant the command (no control identity, or a peer of
    // another user than the server's).
    Status GetStats(int32_t ip, ClientStatsInfo& out, Millis timeout = DEFAULT_TIMEOUT);
    // Takes every entry of ip out of the store, smallest port first, with up to `depth`
    // requests outstanding (the server answers them in order), and stops issuing requests once
    // `limit` entries are taken or asked for. Every response is collected, so an entry stored
    // while requests were in flight is handed to out, never lost. On a failure out holds what
    // was taken; the connection is closed if responses were still due, so that none is
    // mistaken for the answer to a later request.
    Status Drain(int32_t ip, std::vector<ClientStatsInfo>& out, Millis timeout = DEFAULT_TIMEOUT,
                 const DrainOptions& options = {});
    Status Control(int32_t kind, int32_t ip, int32_t portFrom, int32_t portTo, Millis timeout = DEFAULT_TIMEOUT);

    // The next request the server sent (CMD_STOP_CLIENT), within the time-out.
    Status PollServerRequest(Message& msg, Millis timeout);
    void SetRequestCallback(RequestCallback callback) { onRequest = std::move(callback); }

private:
    void Deliver(const Message& msg);
    // The response to a request of command cmd, within the time-out; requests of the server's
    // that come first are delivered. A response to another command is a protocol error.
    Status ReceiveResponse(uint32_t cmd, Message& in, Millis timeout);

    UniqueFd fd;
    RecordReader reader;
    std::deque<Message> serverRequests;
    RequestCallback onRequest;
};

}  // namespace Qel
