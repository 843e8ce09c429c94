// The one consumer of the server's statistics store: drains every ip once per interval into
// the fleet, and reconnects with back-off when the server goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Fleet.h"

namespace Qel::Exporter {

struct CollectorOptions {
    std::string socketName;
    std::vector<int32_t> ips;
    std::chrono::milliseconds interval{1000};
    int depth = DEFAULT_DRAIN_DEPTH;
};

// Back-off between attempts to reach the server: doubles from the first step to the cap.
inline constexpr std::chrono::milliseconds BACKOFF_FIRST{100};
inline constexpr std::chrono::milliseconds BACKOFF_CAP{5000};

class Collector {
public:
    Collector(CollectorOptions options, Fleet& fleet);
    ~Collector();  // stops and joins
    void Stop();

private:
    void Run();
    // Waits until the time point or a stop; true when stopped.
    bool WaitUntil(std::chrono::steady_clock::time_point until);
    bool Stopping();
    // One pass over every ip; the entries of each ip go to the fleet as soon as it is drained.
    Status Pass(Connection& control);

    const CollectorOptions options;
    Fleet& fleet;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread worker;
};

}  // namespace Qel::Exporter
