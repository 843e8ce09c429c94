/*
 * Keeps the exporter's picture of the fleet behind one mutex. The collector thread calls Apply
 * with each ip's drained entries, PassDone or PassFailed when a pass ends, and Connected for each
 * new control connection; the HTTP handlers call Take for a copy. Phones are keyed by ip and port
 * and are never removed: a disconnect marker only clears reporting. Each successful pass adds one
 * history point with its reporting and disconnected counts, and points older than the keep window
 * are dropped at that moment.
 */
#include "Fleet.h"

#include <chrono>

namespace Qel::Exporter {

double WallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Fleet::Apply(const std::vector<ClientStatsInfo>& entries, double now) {
    const std::lock_guard<std::mutex> lock(mutex);
    for (const ClientStatsInfo& entry : entries) {
        // try_emplace inserts a default Phone only for a new key, and added tells whether
        // firstSeen is still to be set.
        auto [it, added] = phones.try_emplace(PhoneKey{entry.ip, entry.port});
        Phone& phone = it->second;
        if (added) {
            phone.firstSeen = now;
        }
        phone.lastSeen = now;
        if (IsDisconnectMarker(entry)) {
            phone.reporting = false;
        } else {
            phone.stat1 = entry.stat1;
            phone.stat2 = entry.stat2;
            phone.reporting = true;
            phone.lastReport = now;
        }
    }
    counters.entriesDrained += entries.size();
}

// Runs without locking: both callers already hold mutex. A serverChangedAt of 0 means never set,
// so the first call always stamps it.
void Fleet::SetUp(bool up, const std::string& error, double now) {
    if (counters.serverUp != up || counters.serverChangedAt == 0) {
        counters.serverChangedAt = now;
    }
    counters.serverUp = up;
    counters.serverError = error;
}

void Fleet::PassDone(double seconds, double now) {
    const std::lock_guard<std::mutex> lock(mutex);
    SetUp(true, "", now);
    ++counters.drains;
    counters.drainSeconds += seconds;
    counters.lastDrainSeconds = seconds;
    // The bucket counts are not cumulative: a pass counts only in the first bucket whose bound it
    // meets, so 0.03 s lands in 0.05. A pass over 5 s lands in no bucket and shows only in drains.
    for (std::size_t i = 0; i < DRAIN_BUCKETS.size(); ++i) {
        if (seconds <= DRAIN_BUCKETS[i]) {
            ++counters.drainBuckets[i];
            break;
        }
    }
    Point point{now, 0, 0};
    for (const auto& [key, phone] : phones) {
        ++(phone.reporting ? point.reporting : point.disconnected);
    }
    history.push_back(point);
    // With 600 s kept and now at 1000, points stamped before 400 go.
    while (!history.empty() && history.front().time < now - historySeconds) {
        history.pop_front();
    }
}

void Fleet::PassFailed(const Status& status, double now) {
    const std::lock_guard<std::mutex> lock(mutex);
    ++counters.drainFailures;
    SetUp(false, status.Describe(), now);
}

void Fleet::Connected() {
    const std::lock_guard<std::mutex> lock(mutex);
    ++counters.connects;
}

Snapshot Fleet::Take(double now) const {
    const std::lock_guard<std::mutex> lock(mutex);
    return Snapshot{phones, counters, std::vector<Point>(history.begin(), history.end()), now};
}

}  // namespace Qel::Exporter
