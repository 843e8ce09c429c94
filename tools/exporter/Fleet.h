// What the exporter knows: the latest entry of every phone it has drained, and how its own
// draining goes. The collector writes it; the HTTP handlers read snapshots of it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "QelClient.h"

namespace Qel::Exporter {

struct Phone {
    uint32_t stat1 = 0;      // as last reported; kept when the phone disconnects
    uint32_t stat2 = 0;
    bool reporting = false;  // false once its disconnect marker was drained
    double firstSeen = 0;    // wall-clock seconds (Unix time) of its first drained entry
    double lastSeen = 0;     // of its latest entry, report or marker
    double lastReport = 0;   // of its latest report; 0 when none was drained
};

using PhoneKey = std::pair<int32_t, int32_t>;  // ip, port

// Upper bounds of the drain duration histogram, in seconds.
inline constexpr std::array<double, 12> DRAIN_BUCKETS = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                         0.1,   0.25,   0.5,   1,    2.5,   5};

struct Point {
    double time;
    int reporting;
    int disconnected;
};

struct Counters {
    bool serverUp = false;
    double serverChangedAt = 0;  // wall-clock seconds when serverUp last changed
    std::string serverError;     // why the server is not up, for people
    uint64_t entriesDrained = 0;
    uint64_t drains = 0;         // passes over every ip that ended well
    uint64_t drainFailures = 0;  // passes cut short by a failure
    uint64_t connects = 0;       // control connections made, the first included
    std::array<uint64_t, DRAIN_BUCKETS.size()> drainBuckets{};  // not cumulative
    double drainSeconds = 0;     // sum over the passes that ended well
    double lastDrainSeconds = 0;
};

struct Snapshot {
    std::map<PhoneKey, Phone> phones;
    Counters counters;
    std::vector<Point> history;
    double now = 0;
};

class Fleet {
public:
    // History is kept for this long, one point per pass.
    explicit Fleet(double keepSeconds = 600) : historySeconds(keepSeconds) {}

    // Takes in entries drained at wall-clock time now.
    void Apply(const std::vector<ClientStatsInfo>& entries, double now);
    void PassDone(double seconds, double now);
    void PassFailed(const Status& status, double now);
    void Connected();

    Snapshot Take(double now) const;

private:
    void SetUp(bool up, const std::string& error, double now);

    const double historySeconds;
    mutable std::mutex mutex;
    std::map<PhoneKey, Phone> phones;
    Counters counters;
    std::deque<Point> history;
};

// Unix time in seconds, with the fraction.
double WallNow();

}  // namespace Qel::Exporter
