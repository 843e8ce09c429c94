// The hot path of a record (read, route, handle, answer) allocates nothing: every heap
// allocation made on the server's worker thread is counted while peers exchange records with it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <fcntl.h>

#include "Fixture.h"

#include <pthread.h>

namespace {
std::atomic<long> allocations{0};
std::atomic<pthread_t> watched{0};
}

void* operator new(std::size_t size) {
    if (pthread_equal(pthread_self(), watched.load(std::memory_order_relaxed))) {
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// The replacement pair allocates with malloc and frees with free; the compiler cannot see that
// they belong together once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace Qel::Test {
namespace {

// Plain system calls on the test's side, so that only the server could allocate.
void RoundTrip(int fd, const Message& msg, int count) {
    Message got;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(send(fd, &msg, sizeof(msg), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(msg)));
        if (msg.type == MSG_REQUEST_SYNC) {
            ASSERT_EQ(recv(fd, &got, sizeof(got), MSG_WAITALL), static_cast<ssize_t>(sizeof(got)));
        }
    }
}

TEST_F(ServerTest, RecordsAreHandledWithoutHeapAllocation) {
    Connection phone = Phone(1, 2);
    Connection control = Control();
    watched = ServerProbe::Worker(*server);
    ASSERT_TRUE(phone.Report(1, 1));  // the pair's entry exists from here on
    ASSERT_TRUE(phone.Barrier());
    // The descriptors go blocking for the plain calls below.
    for (const int fd : {phone.Fd(), control.Fd()}) {
        fcntl(fd, F_SETFL, 0);
    }
    struct Case {
        const char* name;
        int fd;
        Message msg;
    };
    const Case cases[] = {
        {"unhandled round trip", phone.Fd(), MakeMessage(0, MSG_REQUEST_SYNC)},
        {"report of a known pair", phone.Fd(), ReportMessage(5, 6, 7)},
        {"announce", phone.Fd(), ConnectMessage(1, 2)},
        {"fetch of an emptied ip", control.Fd(), GetStatsMessage(99)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoundTrip(c.fd, c.msg, 10);  // warm up
        RoundTrip(phone.Fd(), MakeMessage(0, MSG_REQUEST_SYNC), 1);
        const long before = allocations.load();
        RoundTrip(c.fd, c.msg, 1000);
        RoundTrip(phone.Fd(), MakeMessage(0, MSG_REQUEST_SYNC), 1);  // everything above is handled
        EXPECT_EQ(allocations.load() - before, 0);
    }
}

}  // namespace
}  // namespace Qel::Test
