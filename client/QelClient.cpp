#include "QelClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>

namespace Qel {

namespace {

using Clock = std::chrono::steady_clock;

// A refused command comes back with ret as it was sent; a remain of -2 is never a result.
constexpr int32_t NOT_CARRIED_OUT = -2;

// A drain request whose answer tells a refusal from an empty store.
Message RefusableGetStats(int32_t ip) {
    Message msg = GetStatsMessage(ip);
    WriteArg(msg.ret, 16, NOT_CARRIED_OUT);
    return msg;
}

Status SystemError(int err) {
    return Status{Errc::System, err};
}

// Waits for events on fd until the deadline. Ok when ready, TimedOut at the deadline.
Status WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<Millis>(deadline - Clock::now()).count();
        if (left <= 0) {
            return Status{Errc::TimedOut, 0};
        }
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready > 0) {
            return Status{};
        }
        if (ready < 0 && errno != EINTR) {
            return SystemError(errno);
        }
    }
}

}  // namespace

std::string Status::Describe() const {
    switch (code) {
    case Errc::Ok:
        return "ok";
    case Errc::NotRunning:
        return "server is not running";
    case Errc::ConnectionLost:
        return "connection to the server lost";
    case Errc::TimedOut:
        return "timed out waiting for the server";
    case Errc::ShortRead:
        return "connection ended in the middle of a record";
    case Errc::Protocol:
        return "unexpected record from the server";
    case Errc::Refused:
        return "the server refused the control command (it grants it to its own user and root only)";
    case Errc::System:
        return std::string("system error: ") + std::strerror(sysError);
    }
    return "unknown error";
}

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

Message MakeMessage(uint32_t cmd, uint32_t type) {
    Message msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.cmd = cmd;
    msg.type = type;
    return msg;
}

Message ConnectMessage(int32_t ip, int32_t port, uint32_t type) {
    Message msg = MakeMessage(CMD_CLIENT_CONNECT, type);
    WriteArg(msg.args, 0, port);
    WriteArg(msg.args, 4, ip);
    return msg;
}

Message ReportMessage(uint64_t statValue1, uint32_t statValue2, uint32_t statValue3, uint32_t type) {
    Message msg = MakeMessage(CMD_REPORT_STATS, type);
    WriteArg(msg.args, 0, statValue3);
    WriteArg(msg.args, 4, statValue2);
    WriteArg(msg.args, 8, statValue1);
    return msg;
}

Message ControlMessage(int32_t kind, int32_t ip, int32_t portFrom, int32_t portTo, uint32_t type) {
    Message msg = MakeMessage(CMD_CLIENT_CONTROL, type);
    WriteArg(msg.args, 0, portTo);
    WriteArg(msg.args, 4, portFrom);
    WriteArg(msg.args, 8, ip);
    WriteArg(msg.args, 12, kind);
    return msg;
}

Message GetStatsMessage(int32_t ip, uint32_t type) {
    Message msg = MakeMessage(CMD_GET_STATS, type);
    WriteArg(msg.args, 0, ip);
    return msg;
}

Status RecordReader::ReadSome(int fd, Message& out, bool& complete) {
    complete = false;
    while (filled < sizeof(buffer)) {
        const ssize_t got = recv(fd, buffer + filled, sizeof(buffer) - filled, MSG_DONTWAIT);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) {
            return Status{filled == 0 ? Errc::ConnectionLost : Errc::ShortRead, 0};
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Status{};
        }
        if (errno == EINTR) {
            continue;
        }
        return Status{errno == ECONNRESET ? Errc::ConnectionLost : Errc::System, errno};
    }
    std::memcpy(&out, buffer, sizeof(buffer));
    filled = 0;
    complete = true;
    return Status{};
}

// ---------------------------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------------------------

Status ConnectSocket(const std::string& name, UniqueFd& out) {
    sockaddr_un addr;
    if (!FillAbstractAddress(name.c_str(), addr)) {
        return SystemError(ENAMETOOLONG);
    }
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) {
        return SystemError(errno);
    }
    // The listening backlog is short: a blocking connect waits for room in it, but no longer
    // than this, in case the server has stopped accepting. The time-out may stay set: it means
    // nothing once the socket is non-blocking, and a connection costs as few calls as it can.
    timeval limit{DEFAULT_TIMEOUT.count() / 1000, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
        const int err = errno;
        if (err == ECONNREFUSED || err == ENOENT) {
            return Status{Errc::NotRunning, err};
        }
        return Status{err == EAGAIN ? Errc::TimedOut : Errc::System, err};
    }
    fcntl(fd.Get(), F_SETFL, O_NONBLOCK);
    out = std::move(fd);
    return Status{};
}

Status ReadServerCredentials(int fd, ServerCredentials& out) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return SystemError(errno);
    }
    out = ServerCredentials{credentials.pid, credentials.uid, credentials.gid};
    return Status{};
}

Status Connection::Connect(const std::string& name) {
    reader = RecordReader();
    serverRequests.clear();
    return ConnectSocket(name, fd);
}

Status Connection::ConnectControl(const std::string& name) {
    Status status = Connect(name);
    if (status) {
        status = Announce(CONTROL_MAGIC1, CONTROL_MAGIC2);
    }
    return status;
}

Status Connection::Send(const Message& msg, Millis timeout) {
    return SendRecords(&msg, 1, timeout);
}

Status Connection::SendRecords(const Message* msgs, std::size_t count, Millis timeout) {
    if (fd.Get() < 0) {
        return Status{Errc::ConnectionLost, 0};
    }
    const auto deadline = Clock::now() + timeout;
    const auto* position = reinterpret_cast<const uint8_t*>(msgs);
    std::size_t remaining = count * sizeof(Message);
    while (remaining > 0) {
        const ssize_t sent = send(fd.Get(), position, remaining, MSG_NOSIGNAL);
        if (sent > 0) {
            position += sent;
            remaining -= static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const Status status = WaitFor(fd.Get(), POLLOUT, deadline);
            if (!status) {
                // Part of a record would put every later one out of step: give the connection up.
                if (remaining % sizeof(Message) != 0) {
                    fd.Reset();
                }
                return status;
            }
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        const int err = errno;
        fd.Reset();
        return Status{err == EPIPE || err == ECONNRESET ? Errc::ConnectionLost : Errc::System, err};
    }
    return Status{};
}

Status Connection::Receive(Message& msg, Millis timeout) {
    if (fd.Get() < 0) {
        return Status{Errc::ConnectionLost, 0};
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        bool complete = false;
        Status status = reader.ReadSome(fd.Get(), msg, complete);
        if (!status) {
            fd.Reset();
            return status;
        }
        if (complete) {
            return status;
        }
        status = WaitFor(fd.Get(), POLLIN, deadline);
        if (!status) {
            return status;
        }
    }
}

void Connection::Deliver(const Message& msg) {
    if (onRequest) {
        onRequest(msg);
    } else {
        serverRequests.push_back(msg);
    }
}

Status Connection::ReceiveResponse(uint32_t cmd, Message& in, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const Status status = Receive(in, std::chrono::ceil<Millis>(deadline - Clock::now()));
        if (!status) {
            return status;
        }
        if (in.type != MSG_RESPONSE) {
            Deliver(in);
            continue;
        }
        return in.cmd == cmd ? status : Status{Errc::Protocol, 0};
    }
}

Status Connection::Request(Message& msg, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    msg.type = MSG_REQUEST_SYNC;
    const Status status = Send(msg, timeout);
    if (!status) {
        return status;
    }
    return ReceiveResponse(msg.cmd, msg, std::chrono::ceil<Millis>(deadline - Clock::now()));
}

Status Connection::Barrier(Millis timeout) {
    Message msg = MakeMessage(0, MSG_REQUEST_SYNC);
    return Request(msg, timeout);
}

Status Connection::Announce(int32_t ip, int32_t port) {
    return Send(ConnectMessage(ip, port));
}

Status Connection::Report(uint64_t statValue1, uint32_t statValue2, uint32_t statValue3) {
    return Send(ReportMessage(statValue1, statValue2, statValue3));
}

Status Connection::GetStats(int32_t ip, ClientStatsInfo& out, Millis timeout) {
    Message msg = RefusableGetStats(ip);
    const Status status = Request(msg, timeout);
    if (!status) {
        return status;
    }
    out = UnpackStatsInfo(msg.ret);
    return out.remain == NOT_CARRIED_OUT ? Status{Errc::Refused, 0} : status;
}

Status Connection::Drain(int32_t ip, std::vector<ClientStatsInfo>& out, Millis timeout,
                         const DrainOptions& options) {
    const std::size_t depth = static_cast<std::size_t>(std::max(options.depth, 1));
    const Message request = RefusableGetStats(ip);
    std::vector<Message> batch;
    std::size_t limit = options.limit;
    std::size_t taken = 0;
    std::size_t outstanding = 0;
    bool refused = false;
    bool first = true;

    // The first request goes alone: most ips a caller scans hold nothing, and its remain says
    // how many more to ask for.
    Status status = Send(request, timeout);
    if (status) {
        outstanding = 1;
    }
    while (status && outstanding > 0) {
        Message in;
        status = ReceiveResponse(CMD_GET_STATS, in, timeout);
        if (!status) {
            break;
        }
        --outstanding;
        const ClientStatsInfo info = UnpackStatsInfo(in.ret);
        if (info.remain == NOT_CARRIED_OUT) {
            refused = true;  // and so will every request still in flight be
            continue;
        }
        if (info.remain >= 0) {
            out.push_back(info);
            ++taken;
        }
        if (first && options.upToFirstCount > 0) {
            const std::size_t counted = taken + static_cast<std::size_t>(std::max(info.remain, 0));
            limit = std::min(limit, counted * options.upToFirstCount);
        }
        first = false;
        // remain counts what the store held for ip after this entry left; the requests in
        // flight take up to `outstanding` of those. An empty answer (remain -1) asks for none,
        // but the requests still in flight are collected all the same: an entry stored since
        // can come back on any of them, and its remain opens the window again.
        const std::size_t left = info.remain > 0 ? static_cast<std::size_t>(info.remain) : 0;
        std::size_t more = left > outstanding ? left - outstanding : 0;
        more = std::min(more, depth - outstanding);
        const std::size_t asked = taken + outstanding;
        more = std::min(more, limit > asked ? limit - asked : 0);
        if (refused || more == 0) {
            continue;
        }
        batch.assign(more, request);
        status = SendRecords(batch.data(), batch.size(), timeout);
        // Counted even when the send failed: some of the batch may have gone out.
        outstanding += more;
    }
    if (!status) {
        // Responses still due would answer whatever this connection asks next.
        if (outstanding > 0) {
            fd.Reset();
        }
        return status;
    }
    return refused ? Status{Errc::Refused, 0} : status;
}

Status Connection::Control(int32_t kind, int32_t ip, int32_t portFrom, int32_t portTo, Millis timeout) {
    Message msg = ControlMessage(kind, ip, portFrom, portTo);
    return Request(msg, timeout);
}

Status Connection::PollServerRequest(Message& msg, Millis timeout) {
    if (!serverRequests.empty()) {
        msg = serverRequests.front();
        serverRequests.pop_front();
        return Status{};
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const Status status = Receive(msg, std::chrono::ceil<Millis>(deadline - Clock::now()));
        if (!status || msg.type != MSG_RESPONSE) {
            return status;
        }
        // A stray response belongs to no pending request of ours: skip it.
    }
}

}  // namespace Qel
