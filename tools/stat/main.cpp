// qel-stat: the control client of qel-statd. Drains statistics and starts or stops phones.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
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

struct Options {
    std::string socketName = STATISTIC_SOCKET_NAME;
    std::vector<std::string> ipTexts;
    bool json = false;
    double watch = 0;
    std::string ipText;
    int32_t from = 0;
    std::optional<int32_t> to;
    bool all = false;
};

int Fail(const Status& status, const Options& options) {
    return Tool::Fail("qel-stat", status, options.socketName);
}

nlohmann::json ToJson(const ClientStatsInfo& entry) {
    const bool gone = IsDisconnectMarker(entry);
    nlohmann::json object = {{"ip", FormatIp(entry.ip)}, {"ip_value", entry.ip}, {"port", entry.port}};
    object["stat1"] = gone ? nlohmann::json(nullptr) : nlohmann::json(entry.stat1);
    object["stat2"] = gone ? nlohmann::json(nullptr) : nlohmann::json(entry.stat2);
    object["disconnected"] = gone;
    return object;
}

void PrintTable(const std::vector<ClientStatsInfo>& entries) {
    std::printf("%-15s %11s %10s %10s\n", "IP", "PORT", "STAT1", "STAT2");
    for (const ClientStatsInfo& e : entries) {
        if (IsDisconnectMarker(e)) {
            std::printf("%-15s %11d %21s\n", FormatIp(e.ip).c_str(), e.port, "disconnected");
        } else {
            std::printf("%-15s %11d %10u %10u\n", FormatIp(e.ip).c_str(), e.port, e.stat1, e.stat2);
        }
    }
}

void PrintJson(const std::vector<ClientStatsInfo>& entries) {
    for (const ClientStatsInfo& e : entries) {
        std::printf("%s\n", ToJson(e).dump().c_str());
    }
}

// Drains every ip once into entries; stops at the first failure.
Status DrainAll(Connection& control, const std::vector<int32_t>& ips, std::vector<ClientStatsInfo>& entries) {
    for (const int32_t ip : ips) {
        const Status status = control.Drain(ip, entries);
        if (!status) {
            return status;
        }
    }
    return Status{};
}

// Waits up to seconds; true when SIGINT or SIGTERM arrived instead.
bool Interrupted(double seconds) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    timespec wait{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    return sigtimedwait(&set, nullptr, &wait) > 0;
}

int Stats(const Options& options, const std::vector<int32_t>& ips) {
    Connection control;
    Status status = control.ConnectControl(options.socketName);
    if (!status) {
        return Fail(status, options);
    }
    if (options.watch <= 0) {
        std::vector<ClientStatsInfo> entries;
        status = DrainAll(control, ips, entries);
        // What was drained is gone from the server: print it even when a later ip failed.
        options.json ? PrintJson(entries) : PrintTable(entries);
        std::fflush(stdout);
        return status ? EXIT_OK : Fail(status, options);
    }

    // Watch: the signals end the loop through sigtimedwait, not by killing the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    std::map<std::pair<int32_t, int32_t>, ClientStatsInfo> latest;
    const bool terminal = isatty(STDOUT_FILENO);
    do {
        std::vector<ClientStatsInfo> entries;
        status = DrainAll(control, ips, entries);
        if (options.json) {
            PrintJson(entries);
        } else {
            for (const ClientStatsInfo& e : entries) {
                latest[{e.ip, e.port}] = e;
            }
            std::vector<ClientStatsInfo> rows;
            for (const auto& [key, e] : latest) {
                rows.push_back(e);
            }
            const std::time_t now = std::time(nullptr);
            char stamp[32];
            std::strftime(stamp, sizeof(stamp), "%H:%M:%S", std::localtime(&now));
            std::printf(terminal ? "\033[H\033[2J" : "\n");
            std::printf("qel-stat: %zu phones, updated %s (Ctrl-C to stop)\n", rows.size(), stamp);
            PrintTable(rows);
        }
        std::fflush(stdout);
        if (!status) {
            return Fail(status, options);
        }
    } while (!Interrupted(options.watch));
    return EXIT_OK;
}

int Control(const Options& options, int32_t kind, int32_t ip, int32_t from, int32_t to) {
    Connection control;
    Status status = control.ConnectControl(options.socketName);
    if (status) {
        status = control.Control(kind, ip, from, to);
    }
    if (!status) {
        return Fail(status, options);
    }
    const char* verb = kind == CONTROL_START ? "start" : "stop";
    if (ip == -1 && from == -1 && to == -1) {
        std::printf("sent: stop all clients (the server reports no outcome)\n");
    } else {
        std::printf("sent: %s %s ports %d-%d (the server reports no outcome)\n", verb, FormatIp(ip).c_str(), from, to);
    }
    return EXIT_OK;
}

int Usage(const CLI::App& command, const std::string& error) {
    return Tool::Usage("qel-stat", command, error);
}

}  // namespace

int main(int argc, char** argv) {
    // A server that closes the connection costs a failed write, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    CLI::App app{"Control client of qel-statd: drain the phones' statistics, start and stop phones.\n"
                 "Control commands are granted to the server's own user and root only.",
                 "qel-stat"};
    app.require_subcommand(1);
    app.add_option("--socket", options.socketName, "abstract socket name of the server")->capture_default_str();

    CLI::App* stats = app.add_subcommand("stats", "Drain every statistics entry of the given ips and print them");
    stats->add_option("IP", options.ipTexts, "ip: dotted (10.0.0.1) or a 32-bit integer")->required();
    stats->add_flag("--json", options.json, "print one JSON object per entry");
    stats->add_option("--watch", options.watch, "keep draining every SECONDS, showing the latest entry of each phone")
        ->check(CLI::PositiveNumber);

    CLI::App* start = app.add_subcommand("start", "Ask the server to start phones FROM..TO (inclusive) of IP");
    start->add_option("IP", options.ipText, "ip: dotted (10.0.0.1) or a 32-bit integer")->required();
    start->add_option("FROM", options.from, "first port")->required();
    start->add_option("TO", options.to, "last port (default: FROM)");

    CLI::App* stop = app.add_subcommand("stop", "Ask the server to stop phones FROM..TO (inclusive) of IP, or all clients");
    stop->add_flag("--all", options.all, "stop every connected client");
    stop->add_option("IP", options.ipText, "ip: dotted (10.0.0.1) or a 32-bit integer");
    stop->add_option("FROM", options.from, "first port");
    stop->add_option("TO", options.to, "last port (default: FROM)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        const auto parsed = app.get_subcommands();
        return Usage(parsed.empty() ? app : *parsed.front(), e.what());
    }

    if (stats->parsed()) {
        std::vector<int32_t> ips;
        for (const std::string& text : options.ipTexts) {
            const auto ip = ParseIp(text);
            if (!ip) {
                return Usage(*stats, "not an ip: " + text);
            }
            ips.push_back(*ip);
        }
        return Stats(options, ips);
    }
    CLI::App* command = start->parsed() ? start : stop;
    if (options.all) {
        if (!options.ipText.empty()) {
            return Usage(*stop, "--all takes no ip or ports");
        }
        return Control(options, CONTROL_STOP, -1, -1, -1);
    }
    if (options.ipText.empty() || (stop->parsed() && stop->count("FROM") == 0)) {
        return Usage(*command, "an ip and a first port are required");
    }
    const auto ip = ParseIp(options.ipText);
    if (!ip) {
        return Usage(*command, "not an ip: " + options.ipText);
    }
    const int32_t to = options.to.value_or(options.from);
    if (to < options.from) {
        return Usage(*command, "the last port comes before the first");
    }
    return Control(options, start->parsed() ? CONTROL_START : CONTROL_STOP, *ip, options.from, to);
}
