// A move-only owner of one descriptor: -1 means empty, a move leaves -1, nothing throws.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace Qel {

class UniqueFd {
public:
    explicit UniqueFd(int owned = -1) noexcept : fd(owned) {}
    UniqueFd(UniqueFd&& other) noexcept : fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;  // one owner per descriptor
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const noexcept { return fd; }
    int Release() noexcept {
        const int old = fd;
        fd = -1;
        return old;
    }
    // Closes the old descriptor and leaves errno as it was.
    void Reset(int next = -1) noexcept {
        if (fd >= 0) {
            const int saved = errno;
            close(fd);
            errno = saved;
        }
        fd = next;
    }

private:
    int fd;
};

}  // namespace Qel
