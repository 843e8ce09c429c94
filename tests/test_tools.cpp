// The command-line tools, run as a user runs them, against the real server.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "Fixture.h"

namespace Qel::Test {
namespace {

using Args = std::vector<std::string>;

RunResult Stat(Args args) {
    args.insert(args.begin(), QEL_STAT_BIN);
    return RunToEnd(std::move(args));
}

std::vector<nlohmann::json> ParseLines(const std::string& text) {
    std::vector<nlohmann::json> objects;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        objects.push_back(nlohmann::json::parse(line));
    }
    return objects;
}

// Drains ip with `qel-stat stats --json` until want() is satisfied by everything drained so
// far; entries arrive as the phones report, so one drain may not hold them all yet.
std::vector<nlohmann::json> DrainUntil(const std::string& ip,
                                       const std::function<bool(const std::vector<nlohmann::json>&)>& want) {
    std::vector<nlohmann::json> all;
    const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (!want(all) && std::chrono::steady_clock::now() < deadline) {
        const RunResult result = Stat({"stats", "--json", ip});
        EXPECT_EQ(result.status, 0) << result.err;
        for (nlohmann::json& object : ParseLines(result.out)) {
            all.push_back(std::move(object));
        }
    }
    return all;
}

std::set<int> Ports(const std::vector<nlohmann::json>& entries, bool disconnected) {
    std::set<int> ports;
    for (const nlohmann::json& e : entries) {
        if (e["disconnected"].get<bool>() == disconnected) {
            ports.insert(e["port"].get<int>());
        }
    }
    return ports;
}

// The README's walk-through, step by step.
TEST(Tools, WalkThrough) {
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer();
    ASSERT_TRUE(server);
    Process phones({QEL_PHONES_BIN, "--ip", "10.0.0.1", "--ports", "5000-5099", "--interval", "0.2"});
    ASSERT_TRUE(phones.Out().WaitForPrefix("qel-phones: 100 phones of 10.0.0.1 on ports 5000-5099").size())
        << phones.Err().Text();

    const auto reported = DrainUntil("10.0.0.1", [](const auto& all) { return Ports(all, false).size() == 100; });
    ASSERT_EQ(Ports(reported, false).size(), 100u);
    const nlohmann::json& first = reported.front();
    EXPECT_EQ(first["ip"], "10.0.0.1");
    EXPECT_EQ(first["ip_value"], 0x0A000001);
    EXPECT_TRUE(first["stat1"].is_number_unsigned());
    EXPECT_TRUE(first["stat2"].is_number_unsigned());

    const RunResult table = Stat({"stats", "10.0.0.1"});
    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(table.out.rfind("IP ", 0), 0u) << table.out;

    const RunResult stop = Stat({"stop", "10.0.0.1", "5000", "5009"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "sent: stop 10.0.0.1 ports 5000-5009 (the server reports no outcome)\n");
    for (int port = 5000; port <= 5009; ++port) {
        EXPECT_TRUE(phones.Out().WaitForPrefix("phone 10.0.0.1:" + std::to_string(port) + " stopped by the server").size());
    }
    const auto markers = DrainUntil("10.0.0.1", [](const auto& all) { return Ports(all, true).size() == 10; });
    std::set<int> expected;
    for (int port = 5000; port <= 5009; ++port) {
        expected.insert(port);
    }
    EXPECT_EQ(Ports(markers, true), expected);

    EXPECT_EQ(Stat({"stop", "--all"}).out, "sent: stop all clients (the server reports no outcome)\n");
    EXPECT_EQ(phones.Wait(), 0);
    EXPECT_TRUE(phones.Out().WaitForPrefix("qel-phones: all phones have stopped, ").size());
}

TEST(Tools, PhonesLeaveByThemselvesAfterTheirCount) {
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer();
    ASSERT_TRUE(server);
    const RunResult run = RunToEnd({QEL_PHONES_BIN, "--ip", "7", "--ports", "1-3", "--interval", "0.01", "--count", "3"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("qel-phones: all phones have stopped, 9 reports sent"), std::string::npos) << run.out;
    const auto markers = DrainUntil("7", [](const auto& all) { return Ports(all, true).size() == 3; });
    EXPECT_EQ(Ports(markers, true), (std::set<int>{1, 2, 3}));
}

TEST(Tools, WatchKeepsDrainingUntilInterrupted) {
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer();
    ASSERT_TRUE(server);
    Process phones({QEL_PHONES_BIN, "--ip", "10.0.0.2", "--ports", "1-2", "--interval", "0.05"});
    Process watch({QEL_STAT_BIN, "stats", "--watch", "0.1", "10.0.0.2"});
    EXPECT_TRUE(watch.Out().WaitForPrefix("qel-stat: 2 phones, updated").size()) << watch.Err().Text();
    watch.Kill(SIGINT);
    EXPECT_EQ(watch.Wait(), 0);
}

TEST(Tools, BadArgumentsGetTheUsageAndStatusTwo) {
    const std::vector<Args> cases = {
        {QEL_STAT_BIN},
        {QEL_STAT_BIN, "bogus"},
        {QEL_STAT_BIN, "stats"},
        {QEL_STAT_BIN, "stats", "10.0.0.x"},
        {QEL_STAT_BIN, "stats", "--watch", "0", "1.2.3.4"},
        {QEL_STAT_BIN, "start", "1.2.3.4"},
        {QEL_STAT_BIN, "start", "1.2.3.4", "10", "5"},
        {QEL_STAT_BIN, "start", "1.2.3.4", "ten"},
        {QEL_STAT_BIN, "stop"},
        {QEL_STAT_BIN, "stop", "1.2.3.4"},
        {QEL_STAT_BIN, "stop", "--all", "1.2.3.4"},
        {QEL_PHONES_BIN},
        {QEL_PHONES_BIN, "--ip", "1.2.3.4"},
        {QEL_PHONES_BIN, "--ip", "1.2.3.4", "--ports", "9-5"},
        {QEL_PHONES_BIN, "--ip", "1.2.3.4", "--ports", "1-2", "--interval", "0"},
        {QEL_PHONES_BIN, "--ip", "nowhere", "--ports", "1-2"},
    };
    for (const Args& args : cases) {
        std::string joined;
        for (const std::string& arg : args) {
            joined += arg + " ";
        }
        SCOPED_TRACE(joined);
        const RunResult result = RunToEnd(args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("Usage:"), std::string::npos) << result.err;
    }
}

TEST(Tools, HelpForTheToolAndEachSubcommand) {
    const std::vector<Args> cases = {{QEL_STAT_BIN, "--help"},
                                     {QEL_STAT_BIN, "stats", "--help"},
                                     {QEL_STAT_BIN, "start", "--help"},
                                     {QEL_STAT_BIN, "stop", "--help"},
                                     {QEL_PHONES_BIN, "--help"}};
    for (const Args& args : cases) {
        SCOPED_TRACE(args.back() + " of " + args.front());
        const RunResult result = RunToEnd(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find("Usage:"), std::string::npos);
    }
}

TEST(Tools, ServerNotRunningIsOneLineAndStatusOne) {
    REQUIRE_PRIVATE_NAMESPACE();  // no server of the machine's in sight
    const std::vector<std::pair<Args, std::string>> cases = {
        {{QEL_STAT_BIN, "stats", "1.2.3.4"}, "qel-stat"},
        {{QEL_STAT_BIN, "stats", "--json", "1.2.3.4"}, "qel-stat"},
        {{QEL_STAT_BIN, "start", "1.2.3.4", "1"}, "qel-stat"},
        {{QEL_STAT_BIN, "stop", "--all"}, "qel-stat"},
        {{QEL_PHONES_BIN, "--ip", "1.2.3.4", "--ports", "1-2"}, "qel-phones"},
    };
    for (const auto& [args, tool] : cases) {
        SCOPED_TRACE(args[1]);
        const RunResult result = RunToEnd(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, tool + ": the server is not running (nothing listens on abstract socket "
                                     "@qel.clientemulator.statistic)\n");
    }
}

// A user other than the server's may not drain: the tool says so instead of printing an
// empty table that looks like success.
TEST(Tools, StatsOfAnotherUserIsRefused) {
    REQUIRE_PRIVATE_NAMESPACE();
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the tool as another user";
    }
    auto server = StartServer();
    ASSERT_TRUE(server);
    Process stat({QEL_STAT_BIN, "stats", "1.2.3.4"}, [] {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(99);
        }
    });
    EXPECT_EQ(stat.Wait(), 1);
    EXPECT_NE(stat.Err().Text().find("refused"), std::string::npos) << stat.Err().Text();
}

}  // namespace
}  // namespace Qel::Test

namespace Qel::Test {
namespace {

// Every option that --help lists is in the manual page, so that the two do not drift apart.
TEST(Tools, ManualPagesCoverEveryOptionOfTheHelp) {
    const std::vector<std::pair<Args, std::string>> cases = {
        {{QEL_STAT_BIN, "--help"}, "qel-stat.1.scd"},
        {{QEL_STAT_BIN, "stats", "--help"}, "qel-stat.1.scd"},
        {{QEL_STAT_BIN, "stop", "--help"}, "qel-stat.1.scd"},
        {{QEL_PHONES_BIN, "--help"}, "qel-phones.1.scd"},
        {{QEL_BENCH_BIN, "--help"}, "qel-bench.1.scd"},
#ifdef QEL_EXPORTER_BIN
        {{QEL_EXPORTER_BIN, "--help"}, "qel-exporter.1.scd"},
#endif
    };
    for (const auto& [args, page] : cases) {
        SCOPED_TRACE(page);
        std::ifstream file(std::string(QEL_SOURCE_DIR) + "/docs/man/" + page);
        const std::string manual((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(manual.empty());
        std::istringstream help(RunToEnd(args).out);
        std::string word;
        int options = 0;
        while (help >> word) {
            for (std::size_t at = word.find("--"); at != std::string::npos; at = word.find("--", at + 2)) {
                const std::string option = word.substr(at, word.find_first_of("=,[ ", at) - at);
                if (option.size() > 2 && option != "--help") {
                    ++options;
                    EXPECT_NE(manual.find("*" + option + "*"), std::string::npos) << option;
                }
            }
        }
        EXPECT_GT(options, 0);
    }
}

}  // namespace
}  // namespace Qel::Test
