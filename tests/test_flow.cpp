// The whole flow against the real executable under the real socket name.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "Fixture.h"

namespace Qel::Test {
namespace {

TEST(Flow, PhonesReportControlDrainsEachEntryOnceAndStopsOnePhone) {
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer();
    ASSERT_TRUE(server);
    constexpr int32_t IP = 0x0A000001;
    constexpr int PHONES = 20;
    std::vector<Connection> phones(PHONES);
    for (int i = 0; i < PHONES; ++i) {
        ASSERT_TRUE(phones[i].Connect());
        ASSERT_TRUE(phones[i].Announce(IP, 5000 + i));
        // Two reports each; only the second may survive.
        ASSERT_TRUE(phones[i].Report(1000 + i, 1));
        ASSERT_TRUE(phones[i].Report(2000 + i, 2));
        ASSERT_TRUE(phones[i].Barrier());
    }
    // Closing phone 3 should turn its entry into a disconnect marker; waiting for the log line
    // makes sure that has happened before the drain.
    phones[3].Close();
    ASSERT_TRUE(server->Out().WaitForPrefix("Client disconnected").size());

    Connection control;
    ASSERT_TRUE(control.ConnectControl());
    ASSERT_TRUE(server->Out().WaitForLine("Command client connect"));
    std::vector<ClientStatsInfo> entries;
    ASSERT_TRUE(control.Drain(IP, entries));
    // Each of the 20 phones gives one entry, closed phone 3 included, with ports 5000 to 5019.
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(PHONES));
    std::set<int32_t> ports;
    for (const ClientStatsInfo& e : entries) {
        EXPECT_TRUE(ports.insert(e.port).second) << "port " << e.port << " handed out twice";
        // The phone's index comes back from its port, e.g. port 5007 gives 7.
        const int i = e.port - 5000;
        if (i == 3) {
            EXPECT_TRUE(IsDisconnectMarker(e));
        } else {
            EXPECT_EQ(e.stat1, static_cast<uint32_t>(2000 + i));
            EXPECT_EQ(e.stat2, 2u);
        }
    }
    entries.clear();
    // A second drain of the same ip must come back empty, since each entry is handed out only
    // once.
    ASSERT_TRUE(control.Drain(IP, entries));
    EXPECT_TRUE(entries.empty()) << "drained once";

    // The stop names the port range 5007 to 5007, so only phone 7 may get a request.
    ASSERT_TRUE(control.Control(CONTROL_STOP, IP, 5007, 5007));
    for (int i = 0; i < PHONES; ++i) {
        // Phone 3 closed its connection, so there is nothing to poll.
        if (i == 3) {
            continue;
        }
        Message msg;
        // A zero wait looks only at what has already arrived.
        const bool stopped = phones[i].PollServerRequest(msg, std::chrono::milliseconds(0)).Ok();
        EXPECT_EQ(stopped, i == 7) << "phone " << i;
        if (stopped) {
            EXPECT_EQ(msg.cmd, CMD_STOP_CLIENT);
        }
    }
}

}  // namespace
}  // namespace Qel::Test
