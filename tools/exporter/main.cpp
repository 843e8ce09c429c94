// qel-exporter: the one consumer of qel-statd's statistics store. Drains the ips it is given
// every interval and serves what it knows over HTTP: Prometheus metrics, JSON for scripts and
// a live dashboard. Read-only: the control right stays with the local socket's credentials.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "Collector.h"
#include "Dashboard.h"
#include "IpRange.h"
#include "Render.h"
#include "ToolSupport.h"

namespace {

using namespace Qel;
using namespace Qel::Exporter;

constexpr char TOOL[] = "qel-exporter";
constexpr char DEFAULT_LISTEN[] = "127.0.0.1:9478";

struct Listen {
    std::string host;
    int port;
};

// ADDR:PORT, the address an IPv4 one, a name, or an IPv6 one in brackets; port 0 lets the
// system choose (the address is then printed).
std::optional<Listen> ParseListen(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return std::nullopt;
    }
    std::string host = text.substr(0, colon);
    // A bracketed host has its brackets stripped, and the size check refuses "[]". An unbracketed
    // host that holds a colon, such as a bare IPv6 address, is refused because its port could not
    // be told apart.
    if (host.front() == '[') {
        if (host.back() != ']' || host.size() < 3) {
            return std::nullopt;
        }
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return std::nullopt;
    }
    const auto port = Tool::ParsePort(text.substr(colon + 1));
    if (!port) {
        return std::nullopt;
    }
    return Listen{host, *port};
}


// The handlers hold fleet by reference and info by copy, so fleet must outlive http. Each request
// takes a fresh snapshot under the fleet's mutex, and the rendering then happens outside that
// lock.
void Serve(httplib::Server& http, Fleet& fleet, const PageInfo& info) {
    http.set_read_timeout(5, 0);
    http.set_write_timeout(5, 0);
    http.set_payload_max_length(4096);  // nothing here takes a body
    http.Get("/metrics", [&fleet, info](const httplib::Request&, httplib::Response& response) {
        response.set_content(RenderMetrics(fleet.Take(WallNow()), info), "text/plain; version=0.0.4; charset=utf-8");
    });
    http.Get("/api/phones", [&fleet, info](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        response.set_content(RenderJson(fleet.Take(WallNow()), info), "application/json");
    });
    http.Get("/", [](const httplib::Request&, httplib::Response& response) {
        // The page is whole in itself: the browser may load nothing from anywhere else.
        response.set_header("Content-Security-Policy",
                            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                            "connect-src 'self'; img-src data:");
        response.set_header("Cache-Control", "no-store");
        response.set_content(DASHBOARD_HTML, "text/html; charset=utf-8");
    });
    // Responses such as a 404 that have no body get the status number as plain text.
    http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty()) {
            response.set_content(std::to_string(response.status) + "\n", "text/plain");
        }
    });
    http.set_default_headers({{"X-Content-Type-Options", "nosniff"}});
}

}  // namespace

int main(int argc, char** argv) {
    // With SIGPIPE ignored, an HTTP client that closes in the middle of a response gives a failed
    // write instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::string socketName = STATISTIC_SOCKET_NAME;
    std::vector<std::string> ipTexts;
    double interval = 1;
    std::string listenText = DEFAULT_LISTEN;
    int depth = DEFAULT_DRAIN_DEPTH;

    CLI::App app{"Drains the phones' statistics from qel-statd every interval and serves them over HTTP:\n"
                 "/metrics for Prometheus, /api/phones as JSON, / a live dashboard. Read-only.\n"
                 "Needs the control right: run it as the server's user or root.",
                 TOOL};
    Tool::AddCommonOptions(app);
    app.add_option("IP", ipTexts, "ip (10.0.0.1 or a 32-bit integer) or CIDR range (10.0.0.0/24) to drain")->required();
    app.add_option("--interval", interval, "SECONDS between the starts of two drains")
        ->capture_default_str()
        ->check(CLI::Range(0.05, 3600.0));
    app.add_option("--listen", listenText, "ADDR:PORT to serve HTTP on (port 0: any free port)")->capture_default_str();
    app.add_option("--depth", depth, "drain requests kept in flight on the control connection")
        ->capture_default_str()
        ->check(CLI::Range(1, 1024));
    app.add_option("--socket", socketName, "abstract socket name of the server")->capture_default_str();
    if (const int status = Tool::ParseCommandLine(app, argc, argv); status >= 0) {
        return status;
    }
    const auto BadCommandLine = [&app](const std::string& error) { return Tool::Usage(TOOL, app, error); };

    std::vector<IpRange> ranges;
    std::string error;
    for (const std::string& text : ipTexts) {
        const auto range = ParseIpRange(text, error);
        if (!range) {
            return BadCommandLine(error);
        }
        ranges.push_back(*range);
    }
    // This is empty only on error: IP is required and every range holds at least one ip, so an
    // empty list means the MAX_IPS check failed and error is set.
    std::vector<int32_t> ips = ExpandRanges(ranges, error);
    if (ips.empty()) {
        return BadCommandLine(error);
    }
    const auto listen = ParseListen(listenText);
    if (!listen) {
        return BadCommandLine("not ADDR:PORT: " + listenText);
    }

    // The signals end the process through sigwait below; every thread started from here on
    // inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The signals are blocked before any thread starts, so no thread takes them and only the
    // sigwait below receives them.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    httplib::Server http;
    Fleet fleet;
    const PageInfo info{interval, QEL_VERSION};
    Serve(http, fleet, info);
    // With port 0, bind_to_any_port returns the port the system chose, or -1 on failure. Otherwise
    // bind_to_port reports success as a bool, which is mapped onto the same convention.
    const int port = listen->port == 0 ? http.bind_to_any_port(listen->host) :
                     (http.bind_to_port(listen->host, listen->port) ? listen->port : -1);
    if (port < 0) {
        std::cerr << TOOL << ": cannot listen on " << listenText << ": " << std::strerror(errno) << "\n";
        return Tool::EXIT_FAILURE_RUNTIME;
    }
    // A host that holds a colon is IPv6 and gets its brackets back in the printed URL.
    const bool v6 = listen->host.find(':') != std::string::npos;
    std::fprintf(stderr, "%s %s: listening on http://%s%s%s:%d/, draining %zu ips every %g s\n", TOOL, QEL_VERSION,
                 v6 ? "[" : "", listen->host.c_str(), v6 ? "]" : "", port, ips.size(), interval);

    // Set only once listen_after_bind has returned; the shutdown loop below waits on it.
    std::atomic<bool> served{false};
    std::thread server([&] {
        http.listen_after_bind();
        served = true;
    });
    // The constructor starts the worker thread, so draining begins here, after the listener thread
    // has started.
    Collector collector(
        CollectorOptions{socketName, std::move(ips),
                         std::chrono::milliseconds(static_cast<long long>(interval * 1000)), depth},
        fleet);

    int signal = 0;
    sigwait(&signals, &signal);
    std::fprintf(stderr, "%s: %s, stopping\n", TOOL, signal == SIGINT ? "interrupted" : "terminated");
    // The collector is stopped and joined first, so it no longer writes to the fleet. fleet and
    // http both outlive every thread that uses them.
    collector.Stop();
    // The listener may not have started its loop yet; stop again until it has ended.
    while (!served) {
        // A stop issued before the listener has entered its loop may not end it, so stop is called
        // again every 10 ms until the thread reports that it has returned.
        http.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server.join();
    return Tool::EXIT_OK;
}
