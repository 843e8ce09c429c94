// The pipelined drain: several CMD_GET_STATS in flight on one control connection, every
// response collected, every stored entry handed out exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "Fixture.h"

namespace Qel::Test {
namespace {

constexpr int32_t IP = 0x0A000001;

uint32_t Stat1Of(int32_t port) {
    return static_cast<uint32_t>(port) * 3 + 1;
}

class Drain : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        control = Control();
        writer = Peer();
    }
    void TearDown() override {
        control.Close();
        writer.Close();
        ServerTest::TearDown();
    }
    // One connection stores an entry for every port: it announces each pair in turn and
    // reports for it, so that nothing disconnects and every pair holds one report.
    static void Store(Connection& peer, const std::vector<int32_t>& ports) {
        for (const int32_t port : ports) {
            ASSERT_TRUE(peer.Announce(IP, port));
            ASSERT_TRUE(peer.Report(Stat1Of(port), static_cast<uint32_t>(port)));
        }
        ASSERT_TRUE(peer.Barrier());
    }
    // Counts the entries per port, checking each one's values.
    static std::map<int32_t, int> Tally(const std::vector<ClientStatsInfo>& entries) {
        std::map<int32_t, int> count;
        for (const ClientStatsInfo& e : entries) {
            EXPECT_EQ(e.ip, IP);
            EXPECT_EQ(e.stat1, Stat1Of(e.port)) << "port " << e.port;
            EXPECT_EQ(e.stat2, static_cast<uint32_t>(e.port));
            ++count[e.port];
        }
        return count;
    }
    // Drains over and over while another connection stores COUNT entries, each once.
    void Race(bool upToFirstCount);
    Connection control;
    Connection writer;
};

std::vector<int32_t> Ports(int count) {
    std::vector<int32_t> ports;
    for (int i = 0; i < count; ++i) {
        ports.push_back(1000 + (i * 7919) % count);  // stored out of order
    }
    return ports;
}

TEST_F(Drain, EveryEntryOnceInPortOrderAtEveryDepth) {
    for (const int depth : {1, 2, 7, 32, 200}) {
        for (const int count : {0, 1, 3, 500}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + ", " + std::to_string(count) + " entries");
            Store(writer, Ports(count));
            std::vector<ClientStatsInfo> entries;
            const Status status = control.Drain(IP, entries, DEFAULT_TIMEOUT, DrainOptions{depth, SIZE_MAX});
            ASSERT_TRUE(status) << status.Describe();
            ASSERT_EQ(entries.size(), static_cast<std::size_t>(count));
            for (std::size_t i = 0; i < entries.size(); ++i) {
                EXPECT_EQ(entries[i].port, 1000 + static_cast<int32_t>(i));
                EXPECT_EQ(entries[i].remain, count - 1 - static_cast<int32_t>(i));
            }
            Tally(entries);
            // Nothing is left, and no response is still due on the connection.
            ClientStatsInfo after;
            ASSERT_TRUE(control.GetStats(IP, after));
            EXPECT_EQ(after.remain, -1);
        }
    }
}

TEST_F(Drain, StopsAskingAtTheLimitAndLeavesTheRestStored) {
    Store(writer, Ports(100));
    std::vector<ClientStatsInfo> first;
    ASSERT_TRUE(control.Drain(IP, first, DEFAULT_TIMEOUT, DrainOptions{4, 10, true}));
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(first.back().port, 1009);
    std::vector<ClientStatsInfo> rest;
    ASSERT_TRUE(control.Drain(IP, rest, DEFAULT_TIMEOUT, DrainOptions{4, SIZE_MAX, true}));
    ASSERT_EQ(rest.size(), 90u) << "as many as the first answer counted";
    EXPECT_EQ(rest.front().port, 1010);
}

// Entries stored while requests are in flight, at ports before and after the ones being
// handed out, come back on some drain exactly once: none lost on a request that was issued
// past the end of the ip, none handed out twice.
TEST_F(Drain, EntriesStoredMeanwhileAreNeitherLostNorRepeated) {
    for (const bool upToFirstCount : {false, true}) {
        SCOPED_TRACE(upToFirstCount ? "up to the first count" : "until empty");
        Race(upToFirstCount);
        if (HasFatalFailure()) {
            return;
        }
    }
}

void Drain::Race(bool upToFirstCount) {
    constexpr int COUNT = 20000;
    std::vector<ClientStatsInfo> entries;
    std::atomic<bool> stored{false};
    std::atomic<int> drains{0};
    std::thread store([&] {
        const std::vector<int32_t> ports = Ports(COUNT);
        const auto half = ports.begin() + COUNT / 2;
        Store(writer, {ports.begin(), half});
        // The second half waits for the first drain, so that drains and reports do meet
        // however the threads are scheduled.
        const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
        while (drains == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        Store(writer, {half, ports.end()});
        stored = true;
    });
    for (bool last = false; !last; ++drains) {
        last = stored.load();  // a drain that starts after the last report takes what is left
        const Status status = control.Drain(IP, entries, DEFAULT_TIMEOUT, DrainOptions{16, SIZE_MAX, upToFirstCount});
        if (!status) {
            ADD_FAILURE() << status.Describe();
            break;
        }
    }
    store.join();
    const std::map<int32_t, int> count = Tally(entries);
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(count.size(), static_cast<std::size_t>(COUNT));
    for (const auto& [port, times] : count) {
        EXPECT_EQ(times, 1) << "port " << port;
    }
    EXPECT_GT(drains.load(), 1);
}

TEST_F(Drain, RefusedToAPeerWithoutTheControlIdentityWhichStaysInStep) {
    Store(writer, Ports(5));
    Connection peer = Peer();
    std::vector<ClientStatsInfo> entries;
    EXPECT_EQ(peer.Drain(IP, entries).code, Errc::Refused);
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(peer.Barrier());
    ASSERT_TRUE(control.Drain(IP, entries));
    EXPECT_EQ(entries.size(), 5u) << "the refused drain took nothing";
}

}  // namespace
}  // namespace Qel::Test
