/*
 * Tests the server's statistics store through a control connection, with phones that report two
 * values under an ip and port pair. The Stats fixture opens that control connection once the base
 * fixture has a server and closes it before the base teardown. DrainAll asks GetStats for an ip
 * again and again, one entry per answer, until an answer with a negative remain says nothing is
 * left. Each test first fills the store through phones, and waits on a barrier after every report
 * so the entry is stored before anything is drained.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "Fixture.h"

namespace Qel::Test {
namespace {

// Both stats of a disconnect marker hold this value, as the expected entries below show.
constexpr uint32_t MARK = UINT32_MAX;

// The compared part of an entry; the ip is left out because DrainAll checks it against the ip it
// asked for.
struct Entry {
    int32_t port;
    uint32_t stat1;
    uint32_t stat2;
    int32_t remain;
    bool operator==(const Entry&) const = default;
};

// Lets gtest print the entries of a failed vector comparison in a readable form.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << "{port " << e.port << ", " << e.stat1 << ", " << e.stat2 << ", remain " << e.remain << "}";
}

class Stats : public ServerTest {
protected:
    // The base fixture goes first: the control connection needs its server running.
    void SetUp() override {
        ServerTest::SetUp();
        control = Control();
    }
    // The control connection is closed while the server still runs, before the base fixture's own
    // teardown.
    void TearDown() override {
        control.Close();
        ServerTest::TearDown();
    }
    // Fetches entries of ip one by one until the empty result, which is checked too.
    std::vector<Entry> DrainAll(int32_t ip) {
        std::vector<Entry> entries;
        for (;;) {
            ClientStatsInfo info;
            EXPECT_TRUE(control.GetStats(ip, info));
            // A negative remain is the empty answer, and every other field of it must be zero.
            if (info.remain < 0) {
                EXPECT_EQ(info.ip, 0);
                EXPECT_EQ(info.port, 0);
                EXPECT_EQ(info.stat1, 0u);
                EXPECT_EQ(info.stat2, 0u);
                return entries;
            }
            EXPECT_EQ(info.ip, ip);
            entries.push_back(Entry{info.port, info.stat1, info.stat2, info.remain});
        }
    }
    Connection control;
};

// Each report's first value is its port plus 100, so port -2 gives 98; remain counts down 3, 2, 1,
// 0, and the signed port order puts -2 first.
TEST_F(Stats, EntriesLeaveSmallestPortFirstWithTheCountLeft) {
    std::vector<Connection> phones;
    for (const int32_t port : {7, 3, 5, -2}) {
        phones.push_back(Phone(40, port));
        ASSERT_TRUE(phones.back().Report(static_cast<uint64_t>(port + 100), 1));
        ASSERT_TRUE(phones.back().Barrier());
    }
    const std::vector<Entry> expected = {{-2, 98, 1, 3}, {3, 103, 1, 2}, {5, 105, 1, 1}, {7, 107, 1, 0}};
    EXPECT_EQ(DrainAll(40), expected);
    // Entries are removed as they are handed out, so a second drain of the same ip is empty.
    EXPECT_EQ(DrainAll(40), std::vector<Entry>{}) << "handed out once";
    EXPECT_EQ(DrainAll(41), std::vector<Entry>{}) << "never reported";
}

TEST_F(Stats, LaterRecordsReplaceEarlierOnes) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;  // "report N" or "leave"
        Entry stored;
    };
    const Case cases[] = {
        {"report then report", {"report 1", "report 2"}, {9, 2, 2, 0}},
        {"report then disconnect", {"report 1", "leave"}, {9, MARK, MARK, 0}},
        {"disconnect then report", {"report 1", "leave", "report 3"}, {9, 3, 3, 0}},
        {"64-bit value keeps its low half", {"report 4294967301"}, {9, 5, 5, 0}},
    };
    // Each case takes the next ip (501, 502, ...) so that no case drains another case's entries.
    int32_t ip = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++ip;
        Connection phone;
        int fd = -1;
        for (const std::string& step : c.steps) {
            // A phone is opened for the first step and opened again after a leave, as the
            // "disconnect then report" case needs.
            if (phone.Fd() < 0) {
                phone = Phone(ip, 9, &fd);
            }
            if (step == "leave") {
                Leave(phone, fd);
                continue;
            }
            // substr(7) skips "report "; for example "report 4294967301" gives 4294967301, which
            // is 2^32 + 5, so only 5 is stored.
            const uint64_t value = std::stoull(step.substr(7));
            ASSERT_TRUE(phone.Report(value, static_cast<uint32_t>(value)));
            ASSERT_TRUE(phone.Barrier());
        }
        EXPECT_EQ(DrainAll(ip), std::vector<Entry>{c.stored});
    }
}

TEST_F(Stats, ReportAfterHandOutIsStoredAgain) {
    Connection phone = Phone(60, 1);
    ASSERT_TRUE(phone.Report(1, 1));
    ASSERT_TRUE(phone.Barrier());
    EXPECT_EQ(DrainAll(60).size(), 1u);
    ASSERT_TRUE(phone.Report(2, 2));
    ASSERT_TRUE(phone.Barrier());
    // After the store has been emptied, a new report from the same pair makes a fresh entry.
    EXPECT_EQ(DrainAll(60), (std::vector<Entry>{{1, 2, 2, 0}}));
}

// A phone that announces anew reports under its new pair; the old pair keeps its last report.
TEST_F(Stats, ReannouncedPhoneReportsUnderItsNewPair) {
    Connection phone = Phone(61, 1);
    ASSERT_TRUE(phone.Report(1, 1));
    ASSERT_TRUE(phone.Announce(61, 2));
    ASSERT_TRUE(phone.Report(2, 2));
    ASSERT_TRUE(phone.Report(3, 3));
    ASSERT_TRUE(phone.Barrier());
    // The old pair (61, 1) keeps report 1 with one entry still after it; under (61, 2) report 3
    // has replaced report 2.
    EXPECT_EQ(DrainAll(61), (std::vector<Entry>{{1, 1, 1, 1}, {2, 3, 3, 0}}));
}

// A control client's own report is stored like any other, under the control identity.
TEST_F(Stats, ReportsOfUnannouncedAndControlClientsAreStoredUnderTheirPair) {
    Connection unannounced = Peer();
    ASSERT_TRUE(unannounced.Report(11, 12));
    ASSERT_TRUE(unannounced.Barrier());
    ASSERT_TRUE(control.Report(13, 14));
    ASSERT_TRUE(control.Barrier());
    // A connection that never announced is stored under ip 0 and port 0.
    EXPECT_EQ(DrainAll(0), (std::vector<Entry>{{0, 11, 12, 0}}));
    EXPECT_EQ(DrainAll(CONTROL_MAGIC1), (std::vector<Entry>{{CONTROL_MAGIC2, 13, 14, 0}}));
}

// Every client but a control client leaves a marker; one connection of two with the same pair
// leaves it although the other is still there.
TEST_F(Stats, DisconnectMarkers) {
    int fd = -1;
    Connection unannounced = Peer(&fd);
    Leave(unannounced, fd);
    Connection secondControl = Peer(&fd);
    ASSERT_TRUE(secondControl.Announce(CONTROL_MAGIC1, CONTROL_MAGIC2));
    ASSERT_TRUE(secondControl.Barrier());
    Leave(secondControl, fd);
    Connection twin = Phone(70, 1);
    Connection phone = Phone(70, 1, &fd);
    Leave(phone, fd);

    // The unannounced peer leaves a marker under ip 0; the second connection announced as control
    // leaves none; the phone that leaves marks (70, 1) while its twin stays connected and is still
    // served.
    EXPECT_EQ(DrainAll(0), (std::vector<Entry>{{0, MARK, MARK, 0}}));
    EXPECT_EQ(DrainAll(CONTROL_MAGIC1), std::vector<Entry>{});
    EXPECT_EQ(DrainAll(70), (std::vector<Entry>{{1, MARK, MARK, 0}}));
    EXPECT_TRUE(twin.Barrier());
}

// An asynchronous fetch still takes its entry out; a drained ip leaves nothing behind.
TEST_F(Stats, AsyncGetStatsRemovesTheEntryWithoutAnAnswer) {
    std::vector<Connection> phones;
    for (const int32_t port : {1, 2}) {
        phones.push_back(Phone(80, port));
        ASSERT_TRUE(phones.back().Report(port, 0));
        ASSERT_TRUE(phones.back().Barrier());
    }
    // The asynchronous fetch takes the smallest port, 1, without any answer, so the drain finds
    // only port 2.
    ASSERT_TRUE(control.Send(GetStatsMessage(80, MSG_REQUEST_ASYNC)));
    EXPECT_EQ(DrainAll(80), (std::vector<Entry>{{2, 2, 0, 0}}));
    // The store is read only after DeInit, when the worker has stopped; the drained ip has no key
    // left at all.
    ASSERT_EQ(server->DeInit(), 0);
    auto& stats = ServerProbe::Stats(*server);
    EXPECT_EQ(stats.count(80), 0u);
}

}  // namespace
}  // namespace Qel::Test
