// The fleet as the HTTP endpoints serve it: the Prometheus text exposition format and JSON.
#pragma once

#include <string>

#include "Fleet.h"

namespace Qel::Exporter {

struct PageInfo {
    double intervalSeconds;
    std::string version;
};

std::string RenderMetrics(const Snapshot& snapshot, const PageInfo& info);
std::string RenderJson(const Snapshot& snapshot, const PageInfo& info);

}  // namespace Qel::Exporter
