// What moves records between the worker and its peers without ever waiting on one of them: the
// deadlines of transfers in progress, and the records a peer has not taken yet.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <deque>

#include "QelProtocol.h"

namespace Qel {

using Clock = std::chrono::steady_clock;

// A record that has begun to arrive must be whole, and queued output must move, within this.
inline constexpr auto TRANSFER_LIMIT = std::chrono::milliseconds(MAX_TRANSFER_TIME_MS);
// Records waiting for a peer that does not read. A peer this far behind is not keeping up:
// its connection ends rather than the server's memory growing for it.
inline constexpr std::size_t MAX_QUEUED_RECORDS = 256;
// Bytes taken from one connection per readiness event: many records at once, yet small enough
// that a flooding peer yields to every other ready connection at each pass of the loop.
inline constexpr std::size_t SCRATCH_SIZE = 16384;

// A connection is watched for input always, for writability only while its queue holds
// something; the event's user data carries its descriptor above the tag.
inline constexpr uint32_t CLIENT_EVENTS = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP;
inline uint64_t ConnectionEventData(int fd) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(fd)) << 32) | static_cast<uint32_t>(EVENT_READ);
}

// One deadline, kept in the record whose transfer it bounds. All-zero bytes are a disarmed
// deadline, so that the record holding it stays a plain record.
struct Deadline {
    Clock::time_point at;
    Deadline* prev;
    Deadline* next;
    int fd;
    // The error already reported when a bound was passed early (a full queue); 0 for a deadline
    // that simply ran out.
    int reported;

    bool Armed() const { return next != nullptr; }
};

// Every deadline has the same length, so the order in which they are armed is the order in
// which they fall due: arming appends, the head is always the earliest, and no heap is needed.
class DeadlineList {
public:
    DeadlineList() { sentinel.prev = sentinel.next = &sentinel; }
    DeadlineList(const DeadlineList&) = delete;
    DeadlineList& operator=(const DeadlineList&) = delete;

    void Arm(Deadline& deadline, int fd, Clock::time_point now) {
        Disarm(deadline);
        deadline.at = now + TRANSFER_LIMIT;
        deadline.fd = fd;
        deadline.reported = 0;
        Link(deadline, sentinel.prev);
    }
    // Due at once, ahead of everything: the bound has been passed already and reported.
    void ArmNow(Deadline& deadline, int fd, int reported) {
        Disarm(deadline);
        deadline.at = Clock::time_point{};
        deadline.fd = fd;
        deadline.reported = reported;
        Link(deadline, &sentinel);
    }
    void Disarm(Deadline& deadline) {
        if (!deadline.Armed()) {
            return;
        }
        deadline.prev->next = deadline.next;
        deadline.next->prev = deadline.prev;
        deadline.prev = deadline.next = nullptr;
    }
    Deadline* Front() { return sentinel.next == &sentinel ? nullptr : sentinel.next; }
    void Clear() {
        while (Deadline* front = Front()) {
            Disarm(*front);
        }
    }

private:
    void Link(Deadline& deadline, Deadline* after) {
        deadline.prev = after;
        deadline.next = after->next;
        after->next->prev = &deadline;
        after->next = &deadline;
    }

    Deadline sentinel{};
};

// The records a peer has not taken yet, in order; the first may be partly sent already.
struct OutputQueue {
    std::deque<Message> records;
    std::size_t headSent = 0;
};

}  // namespace Qel
