// Moving records between the worker and its peers. The worker never waits on one peer: it
// takes what a socket holds, handles every whole record in it and keeps the tail for the next
// event; what a socket does not take waits in the connection's queue until it is writable.
// Every transfer left unfinished has a deadline, and the loop's wait ends at the earliest.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "SocketControlServer.h"
#include "logging.h"

namespace Qel {

namespace {

// Waits until fd is ready for events or the deadline passes. False with errno set (ETIMEDOUT
// at the deadline). An error or hang-up counts as ready: the next call reports it.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// The deadline of one whole-record transfer, fixed the first time it has to wait, so that a
// record moved in one call never reads the clock.
class TransferDeadline {
public:
    Clock::time_point Get() {
        if (!set) {
            deadline = Clock::now() + TRANSFER_LIMIT;
            set = true;
        }
        return deadline;
    }

private:
    Clock::time_point deadline;
    bool set = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Whole records over any descriptor
// ---------------------------------------------------------------------------------------------

// Moves one whole record, waiting at most the transfer limit. The worker never calls this for
// a connection of its table: those go through the input assembly and the output queue below.
int SocketControlServer::ReadMessage(int fd, Message& message) {
    if (fd < 0) {
        return -EBADFD;
    }
    auto* position = reinterpret_cast<uint8_t*>(&message);
    std::size_t remaining = sizeof(Message);
    TransferDeadline deadline;
    ssize_t result = 0;
    while (remaining > 0) {
        result = recv(fd, position, remaining, MSG_DONTWAIT);
        if (result > 0) {
            position += result;
            remaining -= static_cast<std::size_t>(result);
        } else if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitReady(fd, POLLIN, deadline.Get())) {
                result = -1;
                break;
            }
        } else {
            break;
        }
    }
    if (result < 0) {
        const int err = errno;
        QelLogPrint(5, "Native", "read socket fail, errno: %d", err);
        return -err;
    }
    if (result == 0) {
        return -EBADF;
    }
    return 0;
}

// For a connection of the table (the caller holds mutex), the record is sent at once when
// nothing waits before it, and whatever the socket does not take is queued: 0 then means sent
// or queued. Any other descriptor gets the whole record within the transfer limit.
int SocketControlServer::WriteMessage(int fd, const Message& message) {
    if (fd < 0) {
        return -EBADF;
    }
    if (ClientInfo* info = FindClient(fd)) {
        return QueueRecord(fd, *info, message);
    }
    const auto* position = reinterpret_cast<const uint8_t*>(&message);
    std::size_t remaining = sizeof(Message);
    TransferDeadline deadline;
    ssize_t result = 0;
    while (remaining > 0) {
        result = send(fd, position, remaining, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (result > 0) {
            position += result;
            remaining -= static_cast<std::size_t>(result);
        } else if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitReady(fd, POLLOUT, deadline.Get())) {
                result = -1;
                break;
            }
        } else {
            break;
        }
    }
    if (result <= 0) {
        const int err = errno;
        QelLogPrint(5, "Native", "write socket fail, errno: %d", err);
        // A peer that stopped reading, or a record cut off part-way, leaves a stream that can
        // never carry a whole record again: shut it down.
        shutdown(fd, SHUT_RDWR);
        return -err;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Input: one receive per readiness event, every whole record in it handled in order
// ---------------------------------------------------------------------------------------------

void SocketControlServer::OnMessageArrive(int fd) {
    ClientInfo* info = FindClient(fd);
    if (info == nullptr) {
        return;
    }
    const ssize_t received = recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
    if (received < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
            return;
        }
        QelLogPrint(5, "Native", "read socket fail, errno: %d", err);
        HandleDisConnect(fd, *info);
        return;
    }
    if (received == 0) {
        HandleDisConnect(fd, *info);
        return;
    }
    const uint8_t* bytes = scratch;
    std::size_t left = static_cast<std::size_t>(received);
    const uint32_t filledBefore = info->recvFilled;
    if (filledBefore > 0) {
        // First the rest of the record that began on an earlier event.
        auto* record = reinterpret_cast<uint8_t*>(&info->recvMsg);
        const std::size_t take = std::min<std::size_t>(sizeof(Message) - filledBefore, left);
        std::memcpy(record + filledBefore, bytes, take);
        info->recvFilled += static_cast<uint32_t>(take);
        bytes += take;
        left -= take;
        if (info->recvFilled < sizeof(Message)) {
            return;  // its deadline stands: it runs from the record's first byte
        }
        info->recvFilled = 0;
        if (!TakeRecord(fd, *info, nullptr)) {
            return;
        }
    }
    for (; left >= sizeof(Message); bytes += sizeof(Message), left -= sizeof(Message)) {
        if (!TakeRecord(fd, *info, bytes)) {
            return;
        }
    }
    if (left > 0) {
        std::memcpy(&info->recvMsg, bytes, left);
        info->recvFilled = static_cast<uint32_t>(left);
    }
    // The deadline follows the record in progress: armed when one begins, gone when none is.
    if (filledBefore == 0 && info->recvFilled == 0) {
        return;
    }
    std::lock_guard<std::mutex> guard(mutex);
    if (info->recvFilled > 0) {
        deadlines.Arm(info->readDeadline, fd, Clock::now());
    } else {
        deadlines.Disarm(info->readDeadline);
    }
}

// Handles one whole record (bytes, or the record already in recvMsg when null). False when the
// connection has ended.
bool SocketControlServer::TakeRecord(int fd, ClientInfo& info, const uint8_t* bytes) {
    if (bytes != nullptr) {
        std::memcpy(&info.recvMsg, bytes, sizeof(Message));
    }
    if (HandleMessage(fd, info) != 0) {
        HandleDisConnect(fd, info);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Output: sent at once when nothing waits, queued otherwise, flushed when writable
// ---------------------------------------------------------------------------------------------

int SocketControlServer::QueueRecord(int fd, ClientInfo& info, const Message& message) {
    if (info.writeDeadline.reported != 0) {
        // Its queue overflowed and the loop is about to end it: nothing more goes out. The
        // overflow was logged once; a burst to this peer does not log it again per record.
        return -info.writeDeadline.reported;
    }
    if (info.output == nullptr) {
        const ssize_t sent = send(fd, &message, sizeof(message), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(sizeof(message))) {
            return 0;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // Nothing of it left: the stream is still in step, and the connection may go on.
            const int err = errno;
            QelLogPrint(5, "Native", "write socket fail, errno: %d", err);
            return -err;
        }
        info.output = new OutputQueue;
        info.output->records.push_back(message);
        info.output->headSent = sent > 0 ? static_cast<std::size_t>(sent) : 0;
        WatchOutput(fd, true);
        const bool wasIdle = deadlines.Front() == nullptr;
        deadlines.Arm(info.writeDeadline, fd, Clock::now());
        if (wasIdle) {
            WakeWorker();
        }
        return 0;
    }
    if (info.output->records.size() >= MAX_QUEUED_RECORDS) {
        QelLogPrint(5, "Native", "write socket fail, errno: %d", ENOBUFS);
        // The table may be in use by the caller (a stop walks it): the loop ends the connection.
        deadlines.ArmNow(info.writeDeadline, fd, ENOBUFS);
        WakeWorker();
        return -ENOBUFS;
    }
    info.output->records.push_back(message);
    return 0;
}

// Sends what the queue holds until the socket takes no more. 0, or the negated errno of a
// failed send; the caller holds mutex.
int SocketControlServer::SendQueued(int fd, ClientInfo& info) {
    OutputQueue& queue = *info.output;
    bool moved = false;
    while (!queue.records.empty()) {
        const auto* record = reinterpret_cast<const uint8_t*>(&queue.records.front());
        const ssize_t sent = send(fd, record + queue.headSent, sizeof(Message) - queue.headSent,
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                break;
            }
            return -err;
        }
        moved = true;
        queue.headSent += static_cast<std::size_t>(sent);
        if (queue.headSent == sizeof(Message)) {
            queue.records.pop_front();
            queue.headSent = 0;
        }
    }
    if (queue.records.empty()) {
        DropOutput(fd, info);
    } else if (moved && info.writeDeadline.reported == 0) {
        deadlines.Arm(info.writeDeadline, fd, Clock::now());  // progress: the limit runs anew
    }
    return 0;
}

void SocketControlServer::DropOutput(int fd, ClientInfo& info) {
    delete info.output;
    info.output = nullptr;
    WatchOutput(fd, false);
    if (info.writeDeadline.reported == 0) {
        deadlines.Disarm(info.writeDeadline);
    }
}

void SocketControlServer::OnWritable(int fd) {
    ClientInfo* info = nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex);
        info = FindClient(fd);
        if (info == nullptr || info->output == nullptr) {
            return;
        }
        const int result = SendQueued(fd, *info);
        if (result == 0) {
            return;
        }
        QelLogPrint(5, "Native", "write socket fail, errno: %d", -result);
        if (info->output->headSent == 0) {
            // A peer that shut its reading side takes nothing more, but the stream is still in
            // step between whole records: what waited for it is dropped, the connection stays.
            DropOutput(fd, *info);
            return;
        }
    }
    // Part of a record went out and the rest never will: the stream is out of step for good.
    HandleDisConnect(fd, *info);
}

void SocketControlServer::WatchOutput(int fd, bool watch) {
    epoll_event event{};
    event.events = CLIENT_EVENTS | (watch ? static_cast<uint32_t>(EPOLLOUT) : 0U);
    event.data.u64 = ConnectionEventData(fd);
    epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &event);
}

// A deadline armed on another thread may fall due before the worker's wait ends: end the wait.
void SocketControlServer::WakeWorker() {
    if (std::this_thread::get_id() != worker.get_id() && wakeFd >= 0) {
        eventfd_write(wakeFd, 1);
    }
}

// ---------------------------------------------------------------------------------------------
// Deadlines
// ---------------------------------------------------------------------------------------------

void SocketControlServer::ExpireDeadlines() {
    struct Due {
        int fd;
        bool write;
        int reported;
    };
    std::vector<Due> due;
    {
        std::lock_guard<std::mutex> guard(mutex);
        const auto now = Clock::now();
        while (Deadline* front = deadlines.Front()) {
            if (front->at > now) {
                break;
            }
            ClientInfo* info = FindClient(front->fd);
            due.push_back({front->fd, info != nullptr && front == &info->writeDeadline, front->reported});
            deadlines.Disarm(*front);
        }
    }
    for (const Due& d : due) {
        ClientInfo* info = FindClient(d.fd);
        if (info == nullptr) {
            continue;  // both of its deadlines fell due, and the first ended it
        }
        if (d.reported == 0) {
            QelLogPrint(5, "Native", d.write ? "write socket fail, errno: %d" : "read socket fail, errno: %d",
                        ETIMEDOUT);
        }
        HandleDisConnect(d.fd, *info);
    }
}

// The transfers of a connection that ends: nothing of them may outlive its record. The caller
// holds mutex.
void SocketControlServer::ReleaseTransfers(ClientInfo& info) {
    deadlines.Disarm(info.readDeadline);
    deadlines.Disarm(info.writeDeadline);
    delete info.output;
    info.output = nullptr;
    info.recvFilled = 0;
}

}  // namespace Qel
