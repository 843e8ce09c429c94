#include "Collector.h"

#include <algorithm>
#include <cstdio>

namespace Qel::Exporter {

using Clock = std::chrono::steady_clock;

namespace {
// How many times what an ip held when its turn came one pass may take of it.
constexpr unsigned PASS_BOUND = 4;
}  // namespace

Collector::Collector(CollectorOptions optionsValue, Fleet& fleetValue)
    : options(std::move(optionsValue)), fleet(fleetValue), worker([this] { Run(); }) {}

Collector::~Collector() {
    Stop();
}

void Collector::Stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (worker.joinable()) {
        worker.join();
    }
}

bool Collector::WaitUntil(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex);
    return wake.wait_until(lock, until, [this] { return stopping; });
}

bool Collector::Stopping() {
    const std::lock_guard<std::mutex> lock(mutex);
    return stopping;
}

Status Collector::Pass(Connection& control) {
    std::vector<ClientStatsInfo> entries;
    for (const int32_t ip : options.ips) {
        if (Stopping()) {
            return Status{};
        }
        entries.clear();
        // A pass takes each ip's entries until none is left, but no more than four times what
        // the ip held when its turn came: phones that report faster than the drain takes their
        // entries must not keep one pass going for ever, and the lowest ports, handed out first
        // and back with their next reports, must not keep it from the highest.
        const Status status =
            control.Drain(ip, entries, DEFAULT_TIMEOUT, DrainOptions{options.depth, SIZE_MAX, PASS_BOUND});
        // Drained entries are out of the server whatever happened next: keep them.
        fleet.Apply(entries, WallNow());
        if (!status) {
            return status;
        }
    }
    return Status{};
}

void Collector::Run() {
    Connection control;
    bool connected = false;
    bool everConnected = false;
    std::chrono::milliseconds backoff = BACKOFF_FIRST;
    Clock::time_point downSince;
    std::string lastError;
    // A connection is announced once its first pass has succeeded: a peer without the control
    // right connects too, and is refused only then.
    int passesOnConnection = 0;
    auto announceConnected = [&] {
        if (everConnected) {
            const double seconds = std::chrono::duration<double>(Clock::now() - downSince).count();
            std::fprintf(stderr, "qel-exporter: connected to the server again after %.1f s\n", seconds);
        } else {
            std::fprintf(stderr, "qel-exporter: connected to the server on @%s\n", options.socketName.c_str());
        }
        everConnected = true;
    };
    auto next = Clock::now();
    while (!Stopping()) {
        if (!connected) {
            const Status status = control.ConnectControl(options.socketName);
            if (!status) {
                fleet.PassFailed(status, WallNow());
                if (status.Describe() != lastError) {
                    lastError = status.Describe();
                    std::fprintf(stderr, "qel-exporter: %s; trying again with back-off up to %lld s (the data shown goes stale)\n",
                                 lastError.c_str(), static_cast<long long>(BACKOFF_CAP.count() / 1000));
                }
                if (WaitUntil(Clock::now() + backoff)) {
                    return;
                }
                backoff = std::min(backoff * 2, BACKOFF_CAP);
                continue;
            }
            connected = true;
            passesOnConnection = 0;
            fleet.Connected();
            next = Clock::now();
        }

        const auto start = Clock::now();
        const Status status = Pass(control);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (status) {
            fleet.PassDone(seconds, WallNow());
            if (passesOnConnection++ == 0) {
                announceConnected();
            }
            backoff = BACKOFF_FIRST;
            lastError.clear();
        } else {
            fleet.PassFailed(status, WallNow());
            control.Close();
            connected = false;
            downSince = Clock::now();
            if (status.Describe() != lastError) {
                lastError = status.Describe();
                std::fprintf(stderr, "qel-exporter: %s; reconnecting with back-off up to %lld s (the data shown goes stale)\n",
                             lastError.c_str(), static_cast<long long>(BACKOFF_CAP.count() / 1000));
            }
            // A connection that served passes was lost (a restarted server): try again at once.
            // One that failed before its first (a refusal, a server that ends every new
            // connection) will most likely fail the same: wait, as for a server that is not there.
            if (passesOnConnection == 0) {
                if (WaitUntil(Clock::now() + backoff)) {
                    return;
                }
                backoff = std::min(backoff * 2, BACKOFF_CAP);
            }
            continue;
        }
        // A steady rhythm; a pass that ran past its turn is followed at once by the next.
        next = std::max(next + options.interval, Clock::now());
        if (WaitUntil(next)) {
            return;
        }
    }
}

}  // namespace Qel::Exporter
