// qel-stat: the control client of qel-statd. Drains statistics, starts or stops phones, and
// asks the server whether it answers and who may control it.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "QelClient.h"
#include "ToolSupport.h"

namespace {

using namespace Qel;
using namespace Qel::Tool;

constexpr const char* TOOL = "qel-stat";

// One set of fields serves every command: ipTexts, json, watch and rounds belong to stats, ipText,
// rangeWords and all to start and stop, topic to help. A watch of 0 means a single drain, and
// rounds of 0 means no limit, because Watch counts rounds from 1 and never reaches 0.
struct Options {
    std::string socketName = STATISTIC_SOCKET_NAME;
    std::vector<std::string> ipTexts;
    bool json = false;
    double watch = 0;
    int rounds = 0;
    std::string ipText;
    std::vector<std::string> rangeWords;
    bool all = false;
    std::string topic;
};

int Fail(const Status& status, const Options& options) {
    return Tool::Fail(TOOL, status, options.socketName);
}

// Used when the server answers but this user may not control it: the reason is printed as is, with
// no socket name, and the process fails as at run time.
int Refuse(const std::string& why) {
    std::cerr << TOOL << ": " << why << "\n";
    return EXIT_FAILURE_RUNTIME;
}

// ---------------------------------------------------------------------------------------------
// Printing entries
// ---------------------------------------------------------------------------------------------

nlohmann::json ToJson(const ClientStatsInfo& entry) {
    // A disconnect marker carries no statistics, so stat1 and stat2 become JSON null for it rather
    // than numbers; the ip is given both formatted and as its raw 32-bit value.
    const bool gone = IsDisconnectMarker(entry);
    nlohmann::json object = {{"ip", FormatIp(entry.ip)}, {"ip_value", entry.ip}, {"port", entry.port}};
    object["stat1"] = gone ? nlohmann::json(nullptr) : nlohmann::json(entry.stat1);
    object["stat2"] = gone ? nlohmann::json(nullptr) : nlohmann::json(entry.stat2);
    object["disconnected"] = gone;
    return object;
}

// The columns line up with Header: 15, 11, 10 and 10 characters with single spaces, so the 21-wide
// "disconnected" spans both statistic columns exactly (10 + 1 + 10).
std::string Row(const ClientStatsInfo& e) {
    char line[96];
    if (IsDisconnectMarker(e)) {
        std::snprintf(line, sizeof(line), "%-15s %11d %21s\n", FormatIp(e.ip).c_str(), e.port, "disconnected");
    } else {
        std::snprintf(line, sizeof(line), "%-15s %11d %10u %10u\n", FormatIp(e.ip).c_str(), e.port, e.stat1, e.stat2);
    }
    return line;
}

std::string Header() {
    char line[64];
    std::snprintf(line, sizeof(line), "%-15s %11s %10s %10s\n", "IP", "PORT", "STAT1", "STAT2");
    return line;
}

// Writes the entries as a table or as JSON lines, each entry whole in one write so that what
// reaches the output is whole lines. Gives the number of entries written.
std::size_t Print(const std::vector<ClientStatsInfo>& entries, bool json, Output& out) {
    // The header exists only for tables; if it cannot be written, no entry counts as written, so
    // the caller reports all of them lost.
    if (!json && !out.Write(Header())) {
        return 0;
    }
    std::size_t written = 0;
    for (const ClientStatsInfo& e : entries) {
        // Stopping at the first failed write keeps written equal to the entries that reached the
        // output, in order; callers take entries.size() - written as the lost count.
        if (!out.Write(json ? ToJson(e).dump() + "\n" : Row(e))) {
            break;
        }
        ++written;
    }
    return written;
}

// Drained entries exist nowhere else once taken: a failed write loses them, so say how many.
int OutputFailed(const Output& out, std::size_t lost, std::size_t drained) {
    std::cerr << TOOL << ": cannot write the output (" << std::strerror(out.Error()) << "): " << lost << " of "
              << drained << " drained entries are lost\n";
    return EXIT_FAILURE_RUNTIME;
}

// ---------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------

// Connects and learns who the server is, from the kernel's credentials of the socket.
Status ConnectToServer(const Options& options, Connection& peer, ServerCredentials& server) {
    // Credentials are read only after the connect succeeded, and the status returned is that of
    // the first step that failed.
    Status status = peer.Connect(options.socketName);
    if (status) {
        status = ReadServerCredentials(peer.Fd(), server);
    }
    return status;
}

// Connects as the control client, after checking from the server's credentials that this
// user holds the control right: a refused user learns it before anything is sent.
int OpenControl(const Options& options, Connection& control) {
    ServerCredentials server;
    Status status = ConnectToServer(options, control, server);
    if (!status) {
        return Fail(status, options);
    }
    // The refusal comes from the server's credentials alone, so it is decided before Announce and
    // a refused user never identifies as the control client.
    const std::string refusal = ControlRightRefusal(server);
    if (!refusal.empty()) {
        return Refuse(refusal);
    }
    status = control.Announce(CONTROL_MAGIC1, CONTROL_MAGIC2);
    // -1 means go on; any value of 0 or more is already the exit status, which is how Stats and
    // Control tell the two apart.
    return status ? -1 : Fail(status, options);
}

// Drains every ip once into entries; stops at the first failure.
Status DrainAll(Connection& control, const std::vector<int32_t>& ips, std::vector<ClientStatsInfo>& entries) {
    // Entries of all ips go into one vector; on a failure, what earlier ips gave stays in entries
    // for the caller to print.
    for (const int32_t ip : ips) {
        const Status status = control.Drain(ip, entries);
        if (!status) {
            return status;
        }
    }
    return Status{};
}

int StatsOnce(const Options& options, Connection& control, const std::vector<int32_t>& ips) {
    std::vector<ClientStatsInfo> entries;
    const Status status = DrainAll(control, ips, entries);
    // Only when nothing at all was drained does the failure end the command before printing.
    if (!status && entries.empty()) {
        return Fail(status, options);
    }
    // What was drained is gone from the server: print it even when a later ip failed.
    Output out;
    const std::size_t written = Print(entries, options.json, out);
    // Both failures are reported when both happen, output first; the exit status is EXIT_OK only
    // when the write and every drain succeeded.
    if (out.Error() != 0) {
        OutputFailed(out, entries.size() - written, entries.size());
    }
    if (!status) {
        Fail(status, options);
    }
    return out.Error() == 0 && status ? EXIT_OK : EXIT_FAILURE_RUNTIME;
}

// Waits up to seconds for SIGINT or SIGTERM (true) or for the reader of standard output to go,
// which ends the process quietly.
bool Interrupted(int signalFd, double seconds) {
    // Standard output is watched with no requested events: poll still reports POLLERR, POLLHUP and
    // POLLNVAL for it, which is all that is looked for.
    pollfd watched[2] = {{signalFd, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Rounding up keeps poll from timing out before the deadline: 0.4 ms left becomes a 1 ms
        // wait rather than 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A deadline already passed gives a timeout of 0, so poll only checks and returns.
        const int ready = poll(watched, 2, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready == 0) {
            return false;
        }
        if (ready < 0) {
            continue;  // EINTR: the signals of interest are blocked, so this is something else
        }
        if (watched[0].revents != 0) {
            return true;
        }
        // A pipe whose reader has gone reports an error for its writer.
        if (watched[1].revents & (POLLERR | POLLHUP)) {
            EndByBrokenPipe();
        }
        if (watched[1].revents & POLLNVAL) {
            // A descriptor of -1 is skipped by poll; without this, POLLNVAL would wake every poll
            // at once and the wait would spin until the deadline.
            watched[1].fd = -1;  // no standard output at all: the next write will say so
        }
    }
}

int Watch(const Options& options, Connection& control, const std::vector<int32_t>& ips) {
    // The signals end the loop through a descriptor, not by killing the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // The set stays blocked for the rest of the process, so the signals only reach this descriptor
    // and Interrupted sees them.
    UniqueFd signalFd(signalfd(-1, &set, SFD_CLOEXEC));
    // Keyed by ip and port, the map keeps the newest entry of every phone seen in any round,
    // ordered by ip and then port, so the table shows phones that reported nothing new this round
    // too.
    std::map<std::pair<int32_t, int32_t>, ClientStatsInfo> latest;
    // On a terminal each round moves the cursor home and clears the screen; elsewhere rounds are
    // separated by an empty line.
    const bool terminal = isatty(STDOUT_FILENO);
    Output out;
    for (int round = 1;; ++round) {
        std::vector<ClientStatsInfo> entries;
        const Status status = DrainAll(control, ips, entries);
        if (!status && entries.empty()) {
            return Fail(status, options);  // nothing new to show: no table before the failure
        }
        std::size_t written = 0;
        if (options.json) {
            // JSON shows only the entries of this round, not the accumulated table.
            written = Print(entries, true, out);
        } else {
            for (const ClientStatsInfo& e : entries) {
                // A phone drained twice in one round keeps its later entry.
                latest[{e.ip, e.port}] = e;
            }
            std::vector<ClientStatsInfo> rows;
            for (const auto& [key, e] : latest) {
                rows.push_back(e);
            }
            const std::time_t now = std::time(nullptr);
            char stamp[32];
            std::strftime(stamp, sizeof(stamp), "%H:%M:%S", std::localtime(&now));
            const std::string title = std::string(terminal ? "\033[H\033[2J" : "\n") + TOOL + ": " +
                                      std::to_string(rows.size()) + " phones, updated " + stamp +
                                      (options.rounds > 0 ? "\n" : " (Ctrl-C to stop)\n");
            // The table shows every phone again; the entries new in this round are what is lost
            // when it cannot be written.
            if (out.Write(title) && Print(rows, false, out) == rows.size()) {
                written = entries.size();
            }
        }
        // This check comes before the generic error so that a vanished reader ends the process
        // quietly instead of as a failed write.
        if (out.Broken()) {
            EndByBrokenPipe();  // like any command of a pipeline whose reader has gone
        }
        if (out.Error() != 0) {
            return OutputFailed(out, entries.size() - written, entries.size());
        }
        // A failed drain is reported only after what it did return has been shown.
        if (!status) {
            return Fail(status, options);
        }
        // The last counted round returns at once without waiting; with rounds of 3, the third
        // drain is printed and the command ends. Otherwise the wait also ends early on SIGINT or
        // SIGTERM.
        if (round == options.rounds || Interrupted(signalFd.Get(), options.watch)) {
            return EXIT_OK;
        }
    }
}

// Control is opened once and the same connection serves every round of a watch.
int Stats(const Options& options, const std::vector<int32_t>& ips) {
    Connection control;
    const int failed = OpenControl(options, control);
    if (failed >= 0) {
        return failed;
    }
    return options.watch > 0 ? Watch(options, control, ips) : StatsOnce(options, control, ips);
}

// An ip, from and to of -1 together are the stop-all request that main sends for stop --all.
int Control(const Options& options, int32_t kind, int32_t ip, int32_t from, int32_t to) {
    Connection control;
    const int failed = OpenControl(options, control);
    if (failed >= 0) {
        return failed;
    }
    const Status status = control.Control(kind, ip, from, to);
    if (!status) {
        return Fail(status, options);
    }
    // Any kind other than CONTROL_START is printed as stop.
    const char* verb = kind == CONTROL_START ? "start" : "stop";
    std::string line = ip == -1 && from == -1 && to == -1
                           ? std::string("sent: stop all clients")
                           : std::string("sent: ") + verb + " " + FormatIp(ip) + " ports " + std::to_string(from) +
                                 "-" + std::to_string(to);
    Output out;
    // Only the sending is confirmed: Control returns after sending, and the line says no outcome
    // is known.
    if (!out.Write(line + " (the server reports no outcome)\n")) {
        std::cerr << TOOL << ": cannot write the output (" << std::strerror(out.Error()) << ")\n";
        return EXIT_FAILURE_RUNTIME;
    }
    return EXIT_OK;
}

// Writes text whole and turns a failed write into an error message and a runtime failure status.
int Print(const std::string& text) {
    Output out;
    if (!out.Write(text)) {
        std::cerr << TOOL << ": cannot write the output (" << std::strerror(out.Error()) << ")\n";
        return EXIT_FAILURE_RUNTIME;
    }
    return EXIT_OK;
}

// One round trip of a command the server does not handle: it changes nothing.
int Ping(const Options& options) {
    Connection peer;
    ServerCredentials server;
    Status status = ConnectToServer(options, peer, server);
    // The clock starts after the connect, so the time measured is the barrier round trip alone,
    // not the connection setup.
    const auto start = std::chrono::steady_clock::now();
    if (status) {
        status = peer.Barrier();
    }
    if (!status) {
        return Fail(status, options);
    }
    const double millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (options.json) {
        const nlohmann::json object = {{"socket", options.socketName}, {"pid", server.pid}, {"rtt_ms", millis}};
        return Print(object.dump() + "\n");
    }
    char line[160];
    std::snprintf(line, sizeof(line), "answer from @%s (pid %d) in %.3f ms\n", options.socketName.c_str(),
                  static_cast<int>(server.pid), millis);
    return Print(line);
}

// Connects without announcing, so any user may ask; the control right is reported, not required.
int ServerStatus(const Options& options) {
    Connection peer;
    ServerCredentials server;
    const Status status = ConnectToServer(options, peer, server);
    if (!status) {
        // In JSON mode a missing server still gives one object with running false, and the exit
        // status remains that of the failure.
        if (options.json && status.code == Errc::NotRunning) {
            Print(nlohmann::json{{"socket", options.socketName}, {"running", false}}.dump() + "\n");
        }
        return Fail(status, options);
    }
    // An empty refusal means this user holds the control right.
    const std::string refusal = ControlRightRefusal(server);
    const std::string self = UserName(geteuid());
    if (options.json) {
        const nlohmann::json object = {{"socket", options.socketName}, {"running", true},
                                       {"pid", server.pid},            {"uid", server.uid},
                                       {"user", UserName(server.uid)}, {"control", refusal.empty()},
                                       {"as", self}};
        return Print(object.dump() + "\n");
    }
    std::string text = "server: running on @" + options.socketName + ", pid " + std::to_string(server.pid) +
                       ", user " + UserName(server.uid) + "\n";
    text += refusal.empty() ? "control: granted to " + self + "\n"
                            : "control: not granted to " + self + " (run as " + ControlUsers(server) + ")\n";
    return Print(text);
}

int Usage(const CLI::App& command, const std::string& error) {
    return Tool::Usage(TOOL, command, error);
}

}  // namespace

int main(int argc, char** argv) {
    // A closed output or server costs a failed write that the tool reports, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    CLI::App app{"Control client of qel-statd: drain the phones' statistics, start and stop phones,\n"
                 "see whether the server answers. Control commands are granted to the server's own\n"
                 "user and root only.",
                 TOOL};
    AddCommonOptions(app);
    // Zero or one command is accepted; with none, parsing succeeds and main ends with the usage
    // error further down.
    app.require_subcommand(0, 1);
    app.add_option("--socket", options.socketName, "abstract socket name of the server")->capture_default_str();

    const std::string ipHelp = "ip: dotted (10.0.0.1), 0-4294967295, a negative 32-bit value or hexadecimal (0x0A000001)";
    CLI::App* stats = app.add_subcommand("stats", "Drain every statistics entry of the given ips and print them");
    stats->add_option("IP", options.ipTexts, ipHelp);
    stats->add_flag("--json", options.json, "print one JSON object per entry, one line each");
    stats->add_option("--watch", options.watch, "keep draining every SECONDS, showing the latest entry of each phone")
        ->type_name("SECONDS")
        ->check(NumberIn(0.01, 86400));
    stats->add_option("--count", options.rounds, "with --watch: stop after N drains")
        ->type_name("N")
        ->check(NumberIn(1, 1000000, true));

    const std::string rangeHelp = "ports FROM TO, FROM-TO or one port, each 0-65535";
    CLI::App* start = app.add_subcommand("start", "Ask the server to start phones FROM..TO (inclusive) of IP");
    start->add_option("IP", options.ipText, ipHelp);
    start->add_option("RANGE", options.rangeWords, rangeHelp);

    CLI::App* stop = app.add_subcommand("stop", "Ask the server to stop phones FROM..TO (inclusive) of IP, or all clients");
    stop->add_flag("--all", options.all, "stop every connected client");
    stop->add_option("IP", options.ipText, ipHelp);
    stop->add_option("RANGE", options.rangeWords, rangeHelp);

    CLI::App* ping = app.add_subcommand("ping", "One round trip that changes nothing: does the server answer, how fast");
    ping->add_flag("--json", options.json, "print one JSON object");
    CLI::App* status = app.add_subcommand("status", "Whether the server runs, its pid and user, and whether this user "
                                                    "holds the control right");
    status->add_flag("--json", options.json, "print one JSON object");
    CLI::App* help = app.add_subcommand("help", "Print the usage of the tool or of one command");
    help->add_option("COMMAND", options.topic, "the command");
    // get_subcommands with an empty filter returns every command, so each one gets the same help
    // flag and passes unknown options back to the tool.
    for (CLI::App* command : app.get_subcommands({})) {
        // --socket, --version and --help belong to the tool but may follow the command.
        command->fallthrough();
        command->set_help_flag("-h,--help", "print this help and exit");
    }

    const int parsed = ParseCommandLine(app, argc, argv);
    if (parsed >= 0) {
        return parsed;
    }

    // help is handled before anything needs the server, so it works with no server running.
    if (help->parsed()) {
        if (options.topic.empty()) {
            return Print(app.get_formatter()->make_help(&app, TOOL, CLI::AppFormatMode::Normal));
        }
        for (CLI::App* command : app.get_subcommands({})) {
            if (command->get_name() == options.topic) {
                return Print(command->help(TOOL));
            }
        }
        return Usage(app, "unknown command '" + options.topic + "'");
    }
    if (ping->parsed()) {
        return Ping(options);
    }
    if (status->parsed()) {
        return ServerStatus(options);
    }
    if (stats->parsed()) {
        if (options.ipTexts.empty()) {
            return Usage(*stats, "stats needs at least one ip");
        }
        // count tells whether --count was given at all, since its value alone cannot: rounds stays
        // 0 when it is absent.
        if (stats->count("--count") > 0 && options.watch <= 0) {
            return Usage(*stats, "--count goes with --watch");
        }
        std::vector<int32_t> ips;
        // Every ip is checked before connecting, so a bad ip anywhere stops the command before
        // anything is drained.
        for (const std::string& text : options.ipTexts) {
            const auto ip = ParseIp(text);
            if (!ip) {
                return Usage(*stats, IpError(text));
            }
            ips.push_back(*ip);
        }
        return Stats(options, ips);
    }
    // Only start and stop remain once stats, ping, status and help have returned.
    if (!start->parsed() && !stop->parsed()) {
        return Usage(app, "a command is required: stats, start, stop, ping, status or help");
    }
    CLI::App* command = start->parsed() ? start : stop;
    const std::string verb = command->get_name();
    // Only stop defines --all, so this branch is reached only by stop.
    if (options.all) {
        if (!options.ipText.empty()) {
            return Usage(*stop, "stop --all takes no ip or ports");
        }
        return Control(options, CONTROL_STOP, -1, -1, -1);
    }
    // RANGE takes any number of words; a third one is named in the error rather than passed on to
    // ParsePortRange.
    if (options.rangeWords.size() > 2) {
        return Usage(*command, "unexpected argument '" + options.rangeWords[2] + "'");
    }
    if (options.ipText.empty() || options.rangeWords.empty()) {
        return Usage(*command, verb + " needs an ip and a port range" + (stop->parsed() ? " (or --all)" : ""));
    }
    const auto ip = ParseIp(options.ipText);
    if (!ip) {
        return Usage(*command, IpError(options.ipText));
    }
    PortRange range{};
    const std::string error = ParsePortRange(options.rangeWords, range);
    if (!error.empty()) {
        return Usage(*command, error);
    }
    // The range is sent as parsed, both ends inclusive.
    return Control(options, start->parsed() ? CONTROL_START : CONTROL_STOP, *ip, range.from, range.to);
}
