// The ips the exporter drains: single ips as the other tools write them, and CIDR ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Qel::Exporter {

// A range never holds more ips than this in all: every ip costs a round trip to the server on
// every pass, empty or not, so a /16 already takes a good part of a second.
inline constexpr std::size_t MAX_IPS = 65536;

struct IpRange {
    uint32_t first;
    uint32_t last;  // inclusive
};

// "10.0.0.1", "167772161", "10.0.0.0/24" or "167772160/30". The address part is read as the
// other tools read an ip; a range must name its first address (no bits set past the prefix).
// On failure, error says why.
std::optional<IpRange> ParseIpRange(const std::string& text, std::string& error);

// Every ip of the ranges once, in ascending signed order (the server's own order of ips);
// empty with error set when they hold more than MAX_IPS.
std::vector<int32_t> ExpandRanges(const std::vector<IpRange>& ranges, std::string& error);

}  // namespace Qel::Exporter
