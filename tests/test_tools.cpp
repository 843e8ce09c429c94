// The command-line tools, run as a user runs them, against the real server.
#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "Fixture.h"

namespace Qel::Test {
namespace {

using Args = std::vector<std::string>;

// Runs qel-stat to its end with the given arguments; the binary is put in front of them.
RunResult Stat(Args args) {
    args.insert(args.begin(), QEL_STAT_BIN);
    return RunToEnd(std::move(args));
}

// Space-separated arguments, used as trace labels; an empty list gives an empty string.
std::string Joined(const Args& args) {
    std::string joined;
    for (const std::string& arg : args) {
        joined += (joined.empty() ? "" : " ") + arg;
    }
    return joined;
}

// Text up to the first newline; text without a newline comes back whole, because find returns npos
// and substr takes everything.
std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// One JSON object per line of output; an empty line or a line that is not JSON makes
// nlohmann::json::parse throw, and that fails the test.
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
    // Each drain removes what it returns, so the results of all drains are kept together and
    // want() judges them as a whole.
    std::vector<nlohmann::json> all;
    const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    // want() is checked before the first run, so a want that an empty list already meets runs
    // nothing. At the deadline the loop stops and returns whatever it has, and the caller's
    // expectation then reports the shortfall.
    while (!want(all) && std::chrono::steady_clock::now() < deadline) {
        const RunResult result = Stat({"stats", "--json", ip});
        EXPECT_EQ(result.status, 0) << result.err;
        for (nlohmann::json& object : ParseLines(result.out)) {
            all.push_back(std::move(object));
        }
    }
    return all;
}

// Ports of the entries whose disconnected flag equals the one asked for; a port seen twice counts
// once, and an entry without the field makes get<bool> throw.
std::set<int> Ports(const std::vector<nlohmann::json>& entries, bool disconnected) {
    std::set<int> ports;
    for (const nlohmann::json& e : entries) {
        if (e["disconnected"].get<bool>() == disconnected) {
            ports.insert(e["port"].get<int>());
        }
    }
    return ports;
}

// Phones that the server holds, every one with its first report, when this returns.
std::unique_ptr<Process> ReadyPhones(const std::string& ip, const std::string& ports, Args more = {}) {
    // Extra options such as --interval are put after the required --ip and --ports.
    Args args{QEL_PHONES_BIN, "--ip", ip, "--ports", ports};
    args.insert(args.end(), more.begin(), more.end());
    auto phones = std::make_unique<Process>(args);
    // The first line that begins with the tool's prefix is either the ready line or the refusal;
    // the check below tells them apart and prints standard error if it is the refusal.
    const std::string ready = phones->Out().WaitForPrefix("qel-phones: ");
    EXPECT_NE(ready.find(" connected, reporting every "), std::string::npos) << ready << phones->Err().Text();
    return phones;
}

// A command line for the machine's own shell, the tools in it run as the tests run them (under
// the emulator on a cross build); standard error goes with standard output.
RunResult HostShell(const std::string& command) {
    // exec 2>&1 redirects the shell's own standard error, so every command in the line writes its
    // errors into the same pipe.
    FILE* pipe = popen(("exec 2>&1; " + command).c_str(), "r");
    std::string out;
    char buffer[4096];
    std::size_t got = 0;
    // If popen failed the loop never runs, and the result holds empty output.
    while (pipe != nullptr && (got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, got);
    }
    // pclose gives a wait status; -1 from a failed popen is not a normal exit, so the status
    // becomes -1. Standard error is always empty, because it was merged into the output.
    const int raw = pipe != nullptr ? pclose(pipe) : -1;
    return RunResult{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out, ""};
}

// Command lines for a shell must name the launcher (the emulator on a cross build) themselves;
// with an empty launcher the binary stands alone.
std::string Tool(const std::string& binary) {
    const std::string launcher = QEL_TEST_LAUNCHER;
    return launcher.empty() ? binary : launcher + " " + binary;
}

// The whole standard error of a usage error, for example UsageError("qel-stat stats", "qel-stat:
// stats needs at least one ip") gives that message, then "Try 'qel-stat stats --help' for more
// information.", each ending in a newline.
std::string UsageError(const std::string& command, const std::string& message) {
    return message + "\nTry '" + command + " --help' for more information.\n";
}

// ---------------------------------------------------------------------------------------------
// The walk-through and the ordinary paths
// ---------------------------------------------------------------------------------------------

// The README's walk-through, step by step.
TEST(Tools, WalkThrough) {
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer();
    ASSERT_TRUE(server);
    // One hundred phones on ports 5000 to 5099, reporting every 0.2 seconds.
    Process phones({QEL_PHONES_BIN, "--ip", "10.0.0.1", "--ports", "5000-5099", "--interval", "0.2"});
    // The ready line comes only when all hundred are connected; size() is zero when the wait ends
    // without it.
    ASSERT_TRUE(phones.Out().WaitForPrefix("qel-phones: 100 phones of 10.0.0.1 on ports 5000-5099 connected").size())
        << phones.Err().Text();

    // Ready means the server holds every phone: one drain finds them all.
    const RunResult first = Stat({"stats", "--json", "10.0.0.1"});
    EXPECT_EQ(first.status, 0) << first.err;
    const auto reported = ParseLines(first.out);
    // One hundred distinct ports, none of them a disconnect marker, come from that single drain.
    ASSERT_EQ(Ports(reported, false).size(), 100u) << first.out;
    const nlohmann::json& entry = reported.front();
    EXPECT_EQ(entry["ip"], "10.0.0.1");
    EXPECT_EQ(entry["ip_value"], 0x0A000001);
    EXPECT_TRUE(entry["stat1"].is_number_unsigned());
    EXPECT_TRUE(entry["stat2"].is_number_unsigned());

    const RunResult table = Stat({"stats", "10.0.0.1"});
    EXPECT_EQ(table.status, 0);
    // Without --json the output is a table that starts with its "IP " header.
    EXPECT_EQ(table.out.rfind("IP ", 0), 0u) << table.out;

    // Stops ten phones, 5000 to 5009; the tool only reports what it sent.
    const RunResult stop = Stat({"stop", "10.0.0.1", "5000", "5009"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "sent: stop 10.0.0.1 ports 5000-5009 (the server reports no outcome)\n");
    for (int port = 5000; port <= 5009; ++port) {
        EXPECT_TRUE(phones.Out().WaitForPrefix("phone 10.0.0.1:" + std::to_string(port) + " stopped by the server").size());
    }
    // Markers are stored as the stopped phones disconnect, so several drains may be needed before
    // all ten are in.
    const auto markers = DrainUntil("10.0.0.1", [](const auto& all) { return Ports(all, true).size() == 10; });
    std::set<int> expected;
    for (int port = 5000; port <= 5009; ++port) {
        expected.insert(port);
    }
    EXPECT_EQ(Ports(markers, true), expected);

    // Stops the remaining 90, so the phones' summary counts all 100 as stopped by the server and
    // none as finished.
    EXPECT_EQ(Stat({"stop", "--all"}).out, "sent: stop all clients (the server reports no outcome)\n");
    EXPECT_EQ(phones.Wait(), 0);
    EXPECT_TRUE(phones.Out().WaitForPrefix("qel-phones: all phones have stopped, ").size());
    EXPECT_NE(phones.Out().Text().find("(100 stopped by the server, 0 finished)"), std::string::npos)
        << phones.Out().Text();
}

TEST(Tools, PhonesLeaveByThemselvesAfterTheirCount) {
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer();
    ASSERT_TRUE(server);
    // Three phones with three reports each make the 9 reports of the summary; each phone leaves
    // once its count is reached.
    const RunResult run = RunToEnd({QEL_PHONES_BIN, "--ip", "7", "--ports", "1-3", "--interval", "0.01", "--count", "3"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("qel-phones: all phones have stopped, 9 reports sent (0 stopped by the server, 3 finished)"),
              std::string::npos)
        << run.out;
    // Each phone that finished on its own leaves a disconnect marker for its port.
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
    // SIGINT ends the watch with status 0.
    watch.Kill(SIGINT);
    EXPECT_EQ(watch.Wait(), 0);

    // --count ends the watch by itself; with --json every drained entry is a line of its own.
    const RunResult counted = Stat({"stats", "--json", "--watch", "0.05", "--count", "3", "10.0.0.2"});
    EXPECT_EQ(counted.status, 0) << counted.err;
    // Every line must be a JSON object for the ip asked for; a run with no entries passes
    // trivially.
    for (const nlohmann::json& e : ParseLines(counted.out)) {
        EXPECT_EQ(e["ip"], "10.0.0.2");
    }
}

// ---------------------------------------------------------------------------------------------
// Arguments: argument list -> exit status and first line of standard error
// ---------------------------------------------------------------------------------------------

struct Case {
    Args args;
    int status;
    std::string err;  // standard error, whole; for usage errors the line before the pointer
    // Used only for usage errors, exit status 2, where the pointer line names the help of this
    // command.
    std::string help = "";  // the command that the pointer to --help names, for usage errors
};

// A row with status 2 must leave standard output empty and have exactly the message plus the
// pointer on standard error; any other status compares only the first line of standard error.
void RunTable(const std::string& binary, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.args));
        Args args = c.args;
        args.insert(args.begin(), binary);
        const RunResult result = RunToEnd(args);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.status == 2) {
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, UsageError(c.help, c.err));
        } else {
            EXPECT_EQ(FirstLine(result.err), c.err);
        }
    }
}

// Nothing reaches the server when the arguments are wrong: these run without one.
TEST(Tools, StatRefusesBadArgumentsInOneLine) {
    // A usage error in a subcommand points to that subcommand's help, so each row names the
    // command its pointer goes to.
    const std::string stat = "qel-stat", stats = "qel-stat stats", start = "qel-stat start", stop = "qel-stat stop";
    const std::string notPort = "' is not a port (0-65535)";
    // Near misses such as "stat", "sta" and "stpo" get a suggestion, and "bogus" gets none.
    // 4294967296 is 2^32, -2147483649 is below the smallest 32-bit signed value, and 0x100000000
    // needs 33 bits, so all three are refused. --watch takes 0.01 to 86400, and "inf" counts as
    // not a number. Ports stop at 65535, and a range that ends below its start is refused in both
    // of its forms.
    RunTable(QEL_STAT_BIN, {
        {{}, 2, "qel-stat: a command is required: stats, start, stop, ping, status or help", stat},
        {{"stat", "10.0.0.1"}, 2, "qel-stat: unknown command 'stat' (did you mean stats?)", stat},
        {{"sta"}, 2, "qel-stat: unknown command 'sta' (did you mean stats?)", stat},
        {{"--socket", "x", "stpo"}, 2, "qel-stat: unknown command 'stpo' (did you mean stop?)", stat},
        {{"bogus"}, 2, "qel-stat: unknown command 'bogus'", stat},
        {{"help", "bogus"}, 2, "qel-stat: unknown command 'bogus'", stat},
        {{"--bogus"}, 2, "qel-stat: unknown option '--bogus'", stat},
        {{"stats"}, 2, "qel-stat: stats needs at least one ip", stats},
        {{"stats", "--bogus", "1.2.3.4"}, 2, "qel-stat: unknown option '--bogus'", stats},
        {{"stats", "1.2.3.4", "--socket"}, 2, "qel-stat: option --socket needs a value", stats},
        {{"stats", "10.0.0.x"}, 2, "qel-stat: '10.0.0.x' is not an ip (write 10.0.0.1, 167772161, -1 or 0x0A000001)", stats},
        {{"stats", "4294967296"}, 2, "qel-stat: '4294967296' is not an ip (write 10.0.0.1, 167772161, -1 or 0x0A000001)", stats},
        {{"stats", "-2147483649"}, 2, "qel-stat: '-2147483649' is not an ip (write 10.0.0.1, 167772161, -1 or 0x0A000001)", stats},
        {{"stats", "0x100000000"}, 2, "qel-stat: '0x100000000' is not an ip (write 10.0.0.1, 167772161, -1 or 0x0A000001)", stats},
        {{"stats", "--watch", "0", "1.2.3.4"}, 2, "qel-stat: --watch: 0 is out of range (0.01 to 86400)", stats},
        {{"stats", "--watch", "abc", "1.2.3.4"}, 2, "qel-stat: --watch: 'abc' is not a number", stats},
        {{"stats", "--watch", "inf", "1.2.3.4"}, 2, "qel-stat: --watch: 'inf' is not a number", stats},
        {{"stats", "1.2.3.4", "--watch"}, 2, "qel-stat: option --watch needs a value", stats},
        {{"stats", "--count", "3", "1.2.3.4"}, 2, "qel-stat: --count goes with --watch", stats},
        {{"stats", "--watch", "1", "--count", "1.5", "1"}, 2, "qel-stat: --count: '1.5' is not a whole number", stats},
        {{"start", "10.0.0.1", "1", "70000"}, 2, "qel-stat: '70000" + notPort, start},
        {{"start", "10.0.0.1", "1-70000"}, 2, "qel-stat: '70000" + notPort, start},
        {{"stop", "10.0.0.1", "-5"}, 2, "qel-stat: '-5" + notPort, stop},
        {{"start", "1.2.3.4", "ten"}, 2, "qel-stat: 'ten" + notPort, start},
        {{"start", "1.2.3.4", "10", "5"}, 2, "qel-stat: the port range 10-5 ends before it starts", start},
        {{"start", "1.2.3.4", "10-5"}, 2, "qel-stat: the port range 10-5 ends before it starts", start},
        {{"start", "1.2.3.4", "1", "2", "3"}, 2, "qel-stat: unexpected argument '3'", start},
        {{"start", "1.2.3.4"}, 2, "qel-stat: start needs an ip and a port range", start},
        {{"stop"}, 2, "qel-stat: stop needs an ip and a port range (or --all)", stop},
        {{"stop", "1.2.3.4"}, 2, "qel-stat: stop needs an ip and a port range (or --all)", stop},
        {{"stop", "--all", "1.2.3.4"}, 2, "qel-stat: stop --all takes no ip or ports", stop},
        {{"ping", "extra"}, 2, "qel-stat: unexpected argument 'extra'", "qel-stat ping"},
    });
}

TEST(Tools, PhonesRefuseBadArgumentsInOneLine) {
    const std::string tool = "qel-phones";
    const std::string notPort = "' is not a port (0-65535)";
    // --ports takes one or two values, either "9-5" or "9 5"; --interval takes 0.001 to 86400;
    // --count takes 0 to 4294967295. A word that no option takes is refused wherever it stands.
    RunTable(QEL_PHONES_BIN, {
        {{}, 2, "qel-phones: option --ip is required", tool},
        {{"--ip", "1.2.3.4"}, 2, "qel-phones: option --ports is required", tool},
        {{"--ip", "1.2.3.4", "--ports", "70000-70001"}, 2, "qel-phones: --ports: '70000" + notPort, tool},
        {{"--ip", "1.2.3.4", "--ports", "-5"}, 2, "qel-phones: --ports: '-5" + notPort, tool},
        {{"--ip", "1.2.3.4", "--ports", "9-5"}, 2, "qel-phones: --ports: the port range 9-5 ends before it starts", tool},
        {{"--ip", "1.2.3.4", "--ports", "9", "5"}, 2, "qel-phones: --ports: the port range 9-5 ends before it starts", tool},
        {{"--ip", "1.2.3.4", "--ports", "1", "2", "3"}, 2, "qel-phones: option --ports takes at most 2 values", tool},
        {{"--ip", "1.2.3.4", "--ports", "1-2", "--interval", "0"}, 2,
         "qel-phones: --interval: 0 is out of range (0.001 to 86400)", tool},
        {{"--ip", "1.2.3.4", "--ports", "1-2", "--interval", "abc"}, 2, "qel-phones: --interval: 'abc' is not a number", tool},
        {{"--ip", "1.2.3.4", "--ports", "1-2", "--count", "-1"}, 2, "qel-phones: --count: -1 is out of range (0 to 4294967295)", tool},
        {{"--ip", "nowhere", "--ports", "1-2"}, 2,
         "qel-phones: --ip: 'nowhere' is not an ip (write 10.0.0.1, 167772161, -1 or 0x0A000001)", tool},
        {{"--ip", "1", "--ports", "1", "2", "extra"}, 2, "qel-phones: option --ports takes at most 2 values", tool},
        {{"extra", "--ip", "1", "--ports", "1-2"}, 2, "qel-phones: unexpected argument 'extra'", tool},
    });
}

TEST(Tools, EveryBinaryPrintsHelpAndTheBuildsVersion) {
    const std::vector<std::pair<Args, std::string>> versions = {
        {{QEL_STAT_BIN, "--version"}, "qel-stat"},
        {{QEL_STAT_BIN, "stats", "--version"}, "qel-stat"},
        {{QEL_PHONES_BIN, "--version"}, "qel-phones"},
        {{QEL_STATD_BIN, "--version"}, "qel-statd"},
#ifdef QEL_EXPORTER_BIN
        {{QEL_EXPORTER_BIN, "--version"}, "qel-exporter"},
#endif
    };
    // --version prints "name version" and a newline on standard output, with nothing on standard
    // error, and exits 0, for each binary including qel-stat after a subcommand.
    for (const auto& [args, name] : versions) {
        SCOPED_TRACE(Joined(args));
        const RunResult result = RunToEnd(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, name + " " + QEL_VERSION + "\n");
        EXPECT_EQ(result.err, "");
    }
    const std::vector<std::pair<Args, std::string>> helps = {
        {{QEL_STAT_BIN, "--help"}, "Usage: qel-stat [OPTIONS] [SUBCOMMAND]"},
        {{QEL_STAT_BIN, "help"}, "Usage: qel-stat [OPTIONS] [SUBCOMMAND]"},
        {{QEL_STAT_BIN, "stats", "--help"}, "Usage: qel-stat stats [OPTIONS] [IP...]"},
        {{QEL_STAT_BIN, "help", "stats"}, "Usage: qel-stat stats [OPTIONS] [IP...]"},
        {{QEL_STAT_BIN, "start", "--help"}, "Usage: qel-stat start [OPTIONS] [IP] [RANGE...]"},
        {{QEL_STAT_BIN, "stop", "--help"}, "Usage: qel-stat stop [OPTIONS] [IP] [RANGE...]"},
        {{QEL_STAT_BIN, "ping", "--help"}, "Usage: qel-stat ping [OPTIONS]"},
        {{QEL_STAT_BIN, "status", "--help"}, "Usage: qel-stat status [OPTIONS]"},
        {{QEL_PHONES_BIN, "--help"}, "Usage: qel-phones [OPTIONS]"},
        {{QEL_STATD_BIN, "--help"}, "Usage: qel-statd [--help | --version]"},
    };
    // Only the usage line is checked, anywhere in standard output; "help stats" and "stats --help"
    // must give the same usage.
    for (const auto& [args, usage] : helps) {
        SCOPED_TRACE(Joined(args));
        const RunResult result = RunToEnd(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.out.find(usage + "\n"), std::string::npos) << result.out;
    }
}

// The ip forms and the ranges reach the server as the values they stand for.
TEST(Tools, StatTakesEveryIpFormAndBothRangeForms) {
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer();
    ASSERT_TRUE(server);
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"start", "10.0.0.1", "5000", "5009"}, "sent: start 10.0.0.1 ports 5000-5009"},
        {{"start", "10.0.0.1", "5000-5009"}, "sent: start 10.0.0.1 ports 5000-5009"},
        {{"start", "0x0A000001", "7"}, "sent: start 10.0.0.1 ports 7-7"},
        {{"start", "0X0a000001", "0", "1"}, "sent: start 10.0.0.1 ports 0-1"},
        {{"start", "167772161", "65535"}, "sent: start 10.0.0.1 ports 65535-65535"},
        {{"start", "4294967295", "1"}, "sent: start 255.255.255.255 ports 1-1"},
        {{"start", "-1", "1"}, "sent: start 255.255.255.255 ports 1-1"},
        {{"start", "-2147483648", "1"}, "sent: start 128.0.0.0 ports 1-1"},
        {{"start", "1", "2", "--socket", "qel.clientemulator.statistic"}, "sent: start 0.0.0.1 ports 2-2"},
    };
    for (const auto& [args, sent] : cases) {
        SCOPED_TRACE(Joined(args));
        const RunResult result = Stat(args);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, sent + " (the server reports no outcome)\n");
    }
    // The server's own log names the ip as the signed value it received.
    EXPECT_TRUE(server->Out().WaitForLine("Call start phone, ip:-1, port:1", 2));
    EXPECT_TRUE(server->Out().WaitForLine("Call start phone, ip:-2147483648, port:1"));
    EXPECT_TRUE(server->Out().WaitForLine("Call start phone, ip:167772161, port:65535"));
    for (const std::string ip : {"0x0A000001", "4294967295", "-1", "167772161"}) {
        SCOPED_TRACE(ip);
        // Each ip form is accepted by stats as well, and the drain succeeds even with nothing
        // stored.
        const RunResult result = Stat({"stats", ip});
        EXPECT_EQ(result.status, 0) << result.err;
    }
    // --socket after the command is the tool's option as much as before it.
    const RunResult elsewhere = Stat({"stats", "1", "--socket", "nowhere"});
    // The name after --socket is used, so nothing answers there: status 1 and the one-line
    // message.
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_EQ(elsewhere.err, "qel-stat: the server is not running (nothing listens on abstract socket @nowhere)\n");
}

TEST(Tools, ServerNotRunningIsOneLineAndStatusOne) {
    REQUIRE_PRIVATE_NAMESPACE();  // no server of the machine's in sight
    const std::vector<std::pair<Args, std::string>> cases = {
        {{QEL_STAT_BIN, "stats", "1.2.3.4"}, "qel-stat"},
        {{QEL_STAT_BIN, "stats", "--json", "1.2.3.4"}, "qel-stat"},
        {{QEL_STAT_BIN, "start", "1.2.3.4", "1"}, "qel-stat"},
        {{QEL_STAT_BIN, "stop", "--all"}, "qel-stat"},
        {{QEL_STAT_BIN, "ping"}, "qel-stat"},
        {{QEL_STAT_BIN, "status"}, "qel-stat"},
        {{QEL_PHONES_BIN, "--ip", "1.2.3.4", "--ports", "1-2"}, "qel-phones"},
        {{QEL_PHONES_BIN, "--ip", "1.2.3.4", "--ports", "1-2", "--background"}, "qel-phones"},
    };
    for (const auto& [args, tool] : cases) {
        SCOPED_TRACE(Joined(args));
        const RunResult result = RunToEnd(args);
        // Every command that needs the server fails the same way: status 1, nothing on standard
        // output, one line on standard error.
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, tool + ": the server is not running (nothing listens on abstract socket "
                                     "@qel.clientemulator.statistic)\n");
    }
    // status --json still prints its object, with running false, while it exits 1.
    const RunResult json = Stat({"status", "--json"});
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(nlohmann::json::parse(json.out)["running"], false);
}

// ---------------------------------------------------------------------------------------------
// Non-destructive commands
// ---------------------------------------------------------------------------------------------

TEST(Tools, PingAndStatusAnswerWithoutTakingAnything) {
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer();
    ASSERT_TRUE(server);
    // An interval of an hour means each phone has made only its first report while the test runs.
    auto phones = ReadyPhones("10.0.0.4", "1-3", {"--interval", "3600"});
    const std::string pid = std::to_string(server->Pid());

    const RunResult ping = Stat({"ping"});
    EXPECT_EQ(ping.status, 0) << ping.err;
    // The text answer names the socket, the server's pid and a round trip in milliseconds with
    // three decimals.
    EXPECT_TRUE(std::regex_match(ping.out, std::regex("answer from @qel\\.clientemulator\\.statistic \\(pid " + pid +
                                                      "\\) in [0-9]+\\.[0-9]{3} ms\n")))
        << ping.out;
    const RunResult pingJson = Stat({"ping", "--json"});
    EXPECT_EQ(pingJson.status, 0);
    const auto pinged = nlohmann::json::parse(pingJson.out);
    EXPECT_EQ(pinged["pid"], server->Pid());
    EXPECT_GT(pinged["rtt_ms"].get<double>(), 0.0);

    const RunResult status = Stat({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    // The server here runs as root, and the tool, as root, is granted control.
    EXPECT_EQ(status.out, "server: running on @qel.clientemulator.statistic, pid " + pid +
                              ", user root\ncontrol: granted to root\n");
    const auto json = nlohmann::json::parse(Stat({"status", "--json"}).out);
    EXPECT_EQ(json["running"], true);
    EXPECT_EQ(json["pid"], server->Pid());
    EXPECT_EQ(json["uid"], 0);
    EXPECT_EQ(json["control"], true);

    // Neither took an entry: the three phones' reports are all still there.
    const RunResult drained = Stat({"stats", "--json", "10.0.0.4"});
    // Neither ping nor status took an entry: all three ports are still there to drain.
    EXPECT_EQ(Ports(ParseLines(drained.out), false), (std::set<int>{1, 2, 3}));
}

TEST(Tools, PingSaysWhenTheServerDoesNotAnswer) {
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer();
    ASSERT_TRUE(server);
    // A stopped server does not answer, so ping waits until its own time-out.
    server->Kill(SIGSTOP);
    const RunResult ping = Stat({"ping"});
    // The server is resumed straight after the ping, before any check, so it is running again for
    // the rest of the test.
    server->Kill(SIGCONT);
    EXPECT_EQ(ping.status, 1);
    EXPECT_EQ(ping.out, "");
    EXPECT_EQ(ping.err, "qel-stat: timed out waiting for the server\n");
}

// ---------------------------------------------------------------------------------------------
// Output that cannot be written
// ---------------------------------------------------------------------------------------------

// Standard output of the child on /dev/full, or on a pipe whose reader has gone.
std::function<void()> OutputTo(bool full) {
    // The returned function is run for the child of a Process, and it replaces that child's
    // standard output.
    return [full] {
        if (full) {
            // Writes to /dev/full fail with ENOSPC; if open fails, dup2 fails too and standard
            // output stays as it was.
            const int fd = open("/dev/full", O_WRONLY);
            dup2(fd, STDOUT_FILENO);
            return;
        }
        int ends[2];
        // Only the write end stays open, so a write to it fails with EPIPE, or raises SIGPIPE
        // where that signal is not ignored.
        if (pipe(ends) == 0) {
            close(ends[0]);
            dup2(ends[1], STDOUT_FILENO);
        }
    };
}

// A drain takes entries out of the server: when they cannot be written the tool says how many
// are lost and fails, whatever the form of the output.
TEST(Tools, DrainedEntriesAreNeverLostSilently) {
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer();
    ASSERT_TRUE(server);
    struct OutputCase {
        std::string ip;
        bool json;
        bool full;
        std::string error;
    };
    // Both kinds of failure, each with table and with JSON output; each case has its own ip, so no
    // case drains another's phones.
    const std::vector<OutputCase> cases = {
        {"10.0.1.1", false, true, "No space left on device"},
        {"10.0.1.2", true, true, "No space left on device"},
        {"10.0.1.3", false, false, "Broken pipe"},
        {"10.0.1.4", true, false, "Broken pipe"},
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.ip + (c.json ? " --json" : "") + (c.full ? " > /dev/full" : " | closed pipe"));
        // Reports an hour apart: the three entries are all the store holds for the ip.
        auto phones = ReadyPhones(c.ip, "1-3", {"--interval", "3600"});
        Args args{QEL_STAT_BIN, "stats", c.ip};
        if (c.json) {
            args.push_back("--json");
        }
        Process stat(args, OutputTo(c.full));
        // The plain drain fails with status 1 and its own message, even on the closed pipe; only
        // --watch, below, ends by SIGPIPE.
        EXPECT_EQ(stat.Wait(), 1);
        EXPECT_EQ(stat.Err().Text(), "qel-stat: cannot write the output (" + c.error + "): 3 of 3 drained entries are lost\n");
        // They were taken: what the message counts is really gone.
        EXPECT_EQ(Stat({"stats", "--json", c.ip}).out, "");
    }
}

// With --watch, a reader that goes ends the command at once and quietly, as SIGPIPE ends any
// command of a pipeline: also while it waits for its next drain (a day away here).
TEST(Tools, WatchEndsQuietlyWhenItsReaderGoes) {
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer();
    ASSERT_TRUE(server);
    Process closed({QEL_STAT_BIN, "stats", "--watch", "0.05", "--json", "1.2.3.4"}, OutputTo(false));
    // 128 + SIGPIPE is the status of a process ended by SIGPIPE, and nothing is said on standard
    // error.
    EXPECT_EQ(closed.Wait(), 128 + SIGPIPE);
    EXPECT_EQ(closed.Err().Text(), "");

    // head -2 exits after two lines, while the watch is asleep before its next drain a day away;
    // PIPESTATUS[0] then prints the watch's own status, which the regex expects to be 141. The
    // regex also expects an empty first line, then the status line.
    const RunResult piped =
        HostShell("/bin/bash -c '" + Tool(QEL_STAT_BIN) + " stats --watch 86400 1.2.3.4 | head -2; echo ${PIPESTATUS[0]}'");
    // This is the status of the shell line, which ends with the echo.
    EXPECT_EQ(piped.status, 0);
    // Two lines through head, nothing on standard error, then the status of the watch.
    EXPECT_TRUE(std::regex_match(piped.out, std::regex("\nqel-stat: 0 phones, updated [0-9:]+ \\(Ctrl-C to stop\\)\n141\n")))
        << piped.out;
}

// ---------------------------------------------------------------------------------------------
// The control right, known before anything is sent
// ---------------------------------------------------------------------------------------------


// A user other than the server's is told whom to run as, and nothing reaches the server: no
// control identity is announced, so nothing is started, stopped or drained.
TEST(Tools, ControlCommandsOfAnotherUserAreRefusedBeforeAnythingIsSent) {
    REQUIRE_PRIVATE_NAMESPACE();
    // Running the tool as another user needs root.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the tool as another user";
    }
    auto server = StartServer();
    ASSERT_TRUE(server);
    auto phones = ReadyPhones("10.0.0.5", "1-3", {"--interval", "3600"});
    // The account of uid 65534 must exist; its name appears in the refusal and in status.
    const passwd* nobody = getpwuid(65534);
    ASSERT_NE(nobody, nullptr);
    const std::string refusal = "qel-stat: the server grants control to its own user and root only: run as root, "
                                "not as " + std::string(nobody->pw_name);
    // Every command that needs control, every form of stats included, is refused the same way.
    const std::vector<Args> cases = {
        {QEL_STAT_BIN, "stop", "--all"},
        {QEL_STAT_BIN, "stop", "10.0.0.5", "1", "3"},
        {QEL_STAT_BIN, "start", "10.0.0.5", "4"},
        {QEL_STAT_BIN, "stats", "10.0.0.5"},
        {QEL_STAT_BIN, "stats", "--json", "10.0.0.5"},
        {QEL_STAT_BIN, "stats", "--watch", "1", "10.0.0.5"},
    };
    // The phones' lines are all in before the first tool's: the server may answer a phone
    // before its log reaches us.
    ASSERT_TRUE(server->Out().WaitFor([](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                   return line.rfind("New client connect ip[", 0) == 0;
               }) == 3;
    }));
    for (const Args& args : cases) {
        SCOPED_TRACE(Joined(args));
        // Log lines from here on belong to this tool's run.
        const std::size_t before = server->Out().Size();
        Process stat(args, AsNobody);
        EXPECT_EQ(stat.Wait(), 1);
        EXPECT_EQ(stat.Out().Text(), "");  // no table header before the refusal
        EXPECT_EQ(stat.Err().Text(), refusal + "\n");
        // The tool's connection came and went with nothing in between (after its own start:
        // each tool may be given the descriptor of the one before).
        const std::string connected = server->Out().WaitForPrefix("New client connected ", before);
        ASSERT_FALSE(connected.empty());
        // substr(21) skips "New client connected ", which is 21 characters, leaving the
        // descriptor; the disconnect line must name the same one.
        const std::string disconnected = "Client disconnected " + connected.substr(21);
        EXPECT_TRUE(server->Out().WaitFor([&](const std::vector<std::string>& lines) {
            // The disconnect must come after this tool's connect line, not after an earlier tool's
            // line with the same descriptor.
            const auto start = std::find(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(), connected);
            return std::find(start, lines.end(), disconnected) != lines.end();
        }));
    }
    // No line shows a control connection or a "Call " of a command, so nothing was started,
    // stopped or drained.
    const std::vector<std::string> log = server->Out().Lines();
    for (const std::string& line : log) {
        EXPECT_EQ(line.find("Command client connect"), std::string::npos) << line;
        EXPECT_EQ(line.find("Call "), std::string::npos) << line;
    }
    // status tells the same user where it stands, and succeeds.
    Process status({QEL_STAT_BIN, "status"}, AsNobody);
    EXPECT_EQ(status.Wait(), 0);
    EXPECT_NE(status.Out().Text().find("\ncontrol: not granted to " + std::string(nobody->pw_name) + " (run as root)\n"),
              std::string::npos)
        << status.Out().Text();
    // The phones are all still there, and root may stop them.
    EXPECT_EQ(Stat({"stop", "--all"}).status, 0);
    EXPECT_EQ(phones->Wait(), 0);
    EXPECT_NE(phones->Out().Text().find("(3 stopped by the server, 0 finished)"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Phones that lose the server
// ---------------------------------------------------------------------------------------------

TEST(Tools, PhonesThatLoseTheServerFailAndCountWhy) {
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer();
    ASSERT_TRUE(server);
    auto phones = ReadyPhones("10.0.0.6", "1-3", {"--interval", "3600"});
    // Stopping port 2 first makes one phone stopped by the server before the server is killed.
    EXPECT_EQ(Stat({"stop", "10.0.0.6", "2"}).status, 0);
    EXPECT_FALSE(phones->Out().WaitForPrefix("phone 10.0.0.6:2 stopped by the server").empty());
    server->Kill(SIGKILL);
    // The two phones still connected lose the server, so the tool exits 1. Its first error line
    // counts them, together with the one stopped phone and the three first reports.
    EXPECT_EQ(phones->Wait(), 1);
    EXPECT_EQ(FirstLine(phones->Err().Text()),
              "qel-phones: 2 of 3 phones lost their connection (1 stopped by the server, 0 finished), 3 reports sent");
    // The normal end-of-run summary never appears on standard output.
    EXPECT_EQ(phones->Out().Text().find("all phones have stopped"), std::string::npos);
}

// --background returns once the server holds every phone; the phones go on without the
// terminal, their lines in the log.
TEST(Tools, PhonesInTheBackgroundReturnWhenReady) {
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer();
    ASSERT_TRUE(server);
    // mkdtemp replaces the X's in place, giving the log a directory of its own.
    char directory[] = "/tmp/qel-phones-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string log = std::string(directory) + "/phones.log";
    // The ports are given in their two-value form, "1 5", which the ready line shows as 1-5.
    const RunResult started = RunToEnd({QEL_PHONES_BIN, "--ip", "10.0.0.7", "--ports", "1", "5", "--interval", "3600",
                                        "--log", log, "--background"});
    EXPECT_EQ(started.status, 0) << started.err;
    // The ready line is all the command prints before it returns.
    EXPECT_EQ(started.out, "qel-phones: 5 phones of 10.0.0.7 on ports 1-5 connected, reporting every 3600s\n");
    const RunResult drained = Stat({"stats", "--json", "10.0.0.7"});
    // The ready line means the server holds all five phones, so one drain finds each port's first
    // report.
    EXPECT_EQ(Ports(ParseLines(drained.out), false), (std::set<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(Stat({"stop", "--all"}).status, 0);
    // The phones' own summary is the last line of the log once they have gone.
    const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    std::string text;
    // The loop ends as soon as the summary is in the log file, or at the deadline.
    while (text.find("qel-phones: all phones have stopped") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::ifstream file(log);
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (text.find("qel-phones: all phones have stopped") == std::string::npos) {
            // Nothing to wait on in a file: read it again in short steps until the deadline.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_NE(text.find("qel-phones: 5 phones of 10.0.0.7 on ports 1-5 connected"), std::string::npos) << text;
    // Five phones with one report each make 5 reports, and all five were stopped by the server.
    EXPECT_NE(text.find("qel-phones: all phones have stopped, 5 reports sent (5 stopped by the server, 0 finished)"),
              std::string::npos)
        << text;
    // The log and its directory are removed; the directory must be empty before rmdir.
    std::remove(log.c_str());
    rmdir(directory);
}

// Without a log, the ready line is the command's only output: the phones in the background
// say nothing more where it was run.
TEST(Tools, PhonesInTheBackgroundWithoutALogSayReadyOnce) {
    REQUIRE_PRIVATE_NAMESPACE();
    auto server = StartServer();
    ASSERT_TRUE(server);
    const RunResult started =
        RunToEnd({QEL_PHONES_BIN, "--ip", "10.0.0.8", "--ports", "1-2", "--interval", "3600", "--background"});
    EXPECT_EQ(started.status, 0) << started.err;
    // Standard output holds only the ready line and standard error is empty, because with no log
    // the phones in the background print nothing more there.
    EXPECT_EQ(started.out, "qel-phones: 2 phones of 10.0.0.8 on ports 1-2 connected, reporting every 3600s\n");
    EXPECT_EQ(started.err, "");
    EXPECT_EQ(Stat({"stop", "--all"}).status, 0);
}

// ---------------------------------------------------------------------------------------------
// Completion and manual pages
// ---------------------------------------------------------------------------------------------

// The completion script the package installs is what --bash-completion prints; bash completes
// with it as the definitions say.
TEST(Tools, BashCompletionFollowsTheDefinitions) {
    struct Completion {
        std::string binary;
        std::string function;
        Args words;  // the command line, the word being completed last
        std::string expected;
    };
    // After --watch a value is expected, so the empty word completes to nothing; after "help" the
    // subcommands are offered; options given before the subcommand do not stop its own options
    // from completing.
    const std::vector<Completion> cases = {
        {QEL_STAT_BIN, "_qel_stat", {"qel-stat", "st"}, "stats start stop status"},
        {QEL_STAT_BIN, "_qel_stat", {"qel-stat", "p"}, "ping"},
        {QEL_STAT_BIN, "_qel_stat", {"qel-stat", "stats", "--"}, "--version --help --socket --json --watch --count"},
        {QEL_STAT_BIN, "_qel_stat", {"qel-stat", "--socket", "x", "stop", "--a"}, "--all"},
        {QEL_STAT_BIN, "_qel_stat", {"qel-stat", "stats", "--watch", ""}, ""},
        {QEL_STAT_BIN, "_qel_stat", {"qel-stat", "help", "s"}, "stats start stop status"},
        {QEL_PHONES_BIN, "_qel_phones", {"qel-phones", "--i"}, "--ip --interval"},
        {QEL_PHONES_BIN, "_qel_phones", {"qel-phones", "--ip", "1", "--b"}, "--background"},
    };
    for (const Completion& c : cases) {
        SCOPED_TRACE(Joined(c.words));
        std::string words;
        // Each word is single-quoted, so that an empty last word still counts as a word.
        for (const std::string& word : c.words) {
            words += " '" + word + "'";
        }
        // The script loads the functions printed by --bash-completion and sets COMP_WORDS, with
        // COMP_CWORD at the last word. It then calls the function and prints COMPREPLY joined by
        // spaces.
        const std::string script = "source <(" + Tool(c.binary) + " --bash-completion) && COMP_WORDS=(" + words +
                                   ") && COMP_CWORD=" + std::to_string(c.words.size() - 1) + " && " + c.function +
                                   " && echo \"${COMPREPLY[*]}\"";
        // Each ' in the script becomes '\'' so that the script can stand inside bash -c '...'.
        const RunResult result = HostShell("/bin/bash -c '" + std::regex_replace(script, std::regex("'"), "'\\''") + "'");
        EXPECT_EQ(result.status, 0) << result.err;
        // echo ends the suggestions with a newline, also when there are none.
        EXPECT_EQ(result.out, c.expected + "\n");
    }
}

std::string ReadPage(const std::string& page) {
    // A page that cannot be opened reads as an empty string, which the caller checks for.
    std::ifstream file(std::string(QEL_SOURCE_DIR) + "/docs/man/" + page);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The page's entry for an option: from the line that names it to the next blank line, markup
// taken out.
std::string Entry(const std::string& manual, const std::string& option) {
    // The search begins at the OPTIONS section, so a name that also appears earlier in the page is
    // not taken.
    std::istringstream lines(manual.substr(manual.find("# OPTIONS")));
    std::string line;
    std::string entry;
    bool inside = false;
    while (std::getline(lines, line)) {
        // An entry starts at a line that begins with '*' and names the option between stars, such
        // as "*--watch*".
        if (!inside && line.rfind("*", 0) == 0 && line.find("*" + option + "*") != std::string::npos) {
            inside = true;
        } else if (inside && line.empty()) {
            break;
        }
        if (inside) {
            entry += line + " ";
        }
    }
    std::string plain;
    // Stars and underscores are dropped and tabs become spaces, for example "*--watch* _SECONDS_"
    // becomes "--watch SECONDS " and "ip_value" becomes "ipvalue".
    for (const char c : entry) {
        if (c != '*' && c != '_') {
            plain += c == '\t' ? ' ' : c;
        }
    }
    return plain;
}

// A row per binary and help text.
struct ManualCase {
    Args args;
    std::string page;
};

// gtest uses this to print a row in failure messages.
void PrintTo(const ManualCase& c, std::ostream* out) {
    *out << Joined(c.args) << " against " << c.page;
}

class ManualPages : public testing::TestWithParam<ManualCase> {};

// Every option that --help lists is in the manual page, with its default and its range, so
// that the two do not drift apart.
TEST_P(ManualPages, CoverEveryOptionOfTheHelpWithItsDefaultAndRange) {
    const ManualCase& c = GetParam();
    const std::string manual = ReadPage(c.page);
    ASSERT_FALSE(manual.empty()) << c.page;
    const RunResult help = RunToEnd(c.args);
    ASSERT_EQ(help.status, 0);
    // An option line of CLI11's help: names, then the value's type with "in [MIN - MAX]" and
    // "=DEFAULT" where it has them.
    const std::regex range("in \\[([-0-9.e+]+) - ([-0-9.e+]+)\\]");
    const std::regex fallback("=(\\S+)");
    std::istringstream lines(help.out);
    std::string line;
    int options = 0;
    while (std::getline(lines, line)) {
        // Only lines whose first non-blank character is '-' are option lines.
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line[start] != '-') {
            continue;
        }
        // The head is the option's names and value type, which end at the first double space
        // before the description; without a double space, npos takes the rest of the line.
        const std::string head = line.substr(start, line.find("  ", start) - start);
        // A head such as "-w,--watch" can hold several names, and each "--" starts one.
        for (std::size_t at = head.find("--"); at != std::string::npos; at = head.find("--", at + 2)) {
            // A name ends at '=', ',', '[', a space or ':'.
            const std::string option = head.substr(at, head.find_first_of("=,[ :", at) - at);
            // A bare "--" and --help need no entry.
            if (option.size() <= 2 || option == "--help") {
                continue;
            }
            ++options;
            SCOPED_TRACE(c.page + ": " + option);
            EXPECT_NE(manual.find("*" + option + "*"), std::string::npos);
            const std::string entry = Entry(manual, option);
            std::smatch match;
            if (std::regex_search(head, match, range)) {
                EXPECT_NE(entry.find(match[1].str() + " to " + match[2].str()), std::string::npos)
                    << "range " << match[0] << " not in: " << entry;
            }
            // The default is searched for in the head with any range text taken out.
            std::string rest = head;
            if (std::regex_search(rest, match, range)) {
                rest = match.prefix().str() + match.suffix().str();
            }
            // For example "=5" in the head means the entry must say "default 5".
            if (std::regex_search(rest, match, fallback)) {
                EXPECT_NE(entry.find("default " + match[1].str()), std::string::npos)
                    << "default " << match[1] << " not in: " << entry;
            }
        }
    }
    // A help text from which no option was read fails, so a change in the help's layout cannot
    // pass unnoticed.
    EXPECT_GT(options, 0);
}

// A tool adds its rows here.
const std::vector<ManualCase> MANUAL_CASES = {
    {{QEL_STAT_BIN, "--help"}, "qel-stat.1.scd"},
    {{QEL_STAT_BIN, "stats", "--help"}, "qel-stat.1.scd"},
    {{QEL_STAT_BIN, "stop", "--help"}, "qel-stat.1.scd"},
    {{QEL_STAT_BIN, "ping", "--help"}, "qel-stat.1.scd"},
    {{QEL_PHONES_BIN, "--help"}, "qel-phones.1.scd"},
    {{QEL_STATD_BIN, "--help"}, "qel-statd.8.scd"},
    {{QEL_BENCH_BIN, "--help"}, "qel-bench.1.scd"},
#ifdef QEL_EXPORTER_BIN
    {{QEL_EXPORTER_BIN, "--help"}, "qel-exporter.1.scd"},
#endif
};

INSTANTIATE_TEST_SUITE_P(Tools, ManualPages, testing::ValuesIn(MANUAL_CASES),
                         [](const testing::TestParamInfo<ManualCase>& row) {
                             // The name is the page up to its first dot plus every argument
                             // between the binary and the last one, with other characters made
                             // '_'. For example {qel-stat, "stats", "--help"} against
                             // "qel-stat.1.scd" gives "qel_stat_stats".
                             std::string name = row.param.page.substr(0, row.param.page.find('.'));
                             for (std::size_t i = 1; i + 1 < row.param.args.size(); ++i) {
                                 name += "_" + row.param.args[i];
                             }
                             for (char& ch : name) {
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

// Examples are shown a command per line, as they are typed.
TEST(Tools, ManualExamplesKeepTheirLines) {
    for (const std::string page : {"qel-stat.1.scd", "qel-phones.1.scd"}) {
        SCOPED_TRACE(page);
        const std::string source = std::string(QEL_SOURCE_DIR) + "/docs/man/" + page;
        // scdoc must render the page; its roff output is what man shows.
        const RunResult roff = HostShell("scdoc < " + source);
        ASSERT_EQ(roff.status, 0) << roff.err;
        const std::string examples = roff.out.substr(roff.out.find(".SH EXAMPLES"));
        const std::string manual = ReadPage(page);
        // The examples are the lines of the first fenced block after "# EXAMPLES"; +4 skips the
        // three backticks and the newline after them.
        const std::size_t from = manual.find("```", manual.find("# EXAMPLES")) + 4;
        std::istringstream commands(manual.substr(from, manual.find("```", from) - from));
        std::string command;
        int count = 0;
        while (std::getline(commands, command)) {
            ++count;
            // roff escapes the dots; a command must stand on a line of its own, in a block that
            // is not filled.
            std::string escaped;
            for (const char c : command) {
                escaped += c == '.' ? std::string("\\&.") : std::string(1, c);
            }
            // Each command must be a whole line of the output, not joined to its neighbour.
            EXPECT_NE(examples.find("\n" + escaped + "\n"), std::string::npos) << command;
        }
        // A page must show at least three examples, and show them in a block that is not filled
        // (.nf).
        EXPECT_GE(count, 3);
        EXPECT_NE(examples.find(".nf"), std::string::npos);
    }
}

}  // namespace
}  // namespace Qel::Test
