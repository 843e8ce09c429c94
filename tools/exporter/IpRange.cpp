/*
 * Turns the exporter's ip arguments into inclusive unsigned ranges, then expands them into the
 * sorted, duplicate-free list the collector drains. The part before an optional slash is read by
 * Tool::ParseIp, and the part after it must be a prefix length of one or two digits. ExpandRanges
 * checks the running total against MAX_IPS before it pushes any ip of a range.
 */
#include "IpRange.h"

#include <algorithm>

#include "ToolSupport.h"

namespace Qel::Exporter {

std::optional<IpRange> ParseIpRange(const std::string& text, std::string& error) {
    const std::size_t slash = text.find('/');
    const auto address = Tool::ParseIp(text.substr(0, slash));
    if (!address) {
        error = "not an ip or range: " + text;
        return std::nullopt;
    }
    const auto base = static_cast<uint32_t>(*address);
    if (slash == std::string::npos) {
        return IpRange{base, base};
    }
    const std::string bits = text.substr(slash + 1);
    // Two digits at most keeps stoi within range, and the values 33 to 99 are then refused below.
    if (bits.empty() || bits.size() > 2 || !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        error = "not a prefix length (0 to 32): " + text;
        return std::nullopt;
    }
    const int prefix = std::stoi(bits);
    if (prefix > 32) {
        error = "not a prefix length (0 to 32): " + text;
        return std::nullopt;
    }
    const uint32_t hostMask = prefix == 0 ? UINT32_MAX : (prefix == 32 ? 0 : (UINT32_MAX >> prefix));
    if ((base & hostMask) != 0) {
        error = "bits set past the prefix: " + text + " (the range starts at " +
                Tool::FormatIp(static_cast<int32_t>(base & ~hostMask)) + ")";
        return std::nullopt;
    }
    // The sum is taken in 64 bits so that /0 (2^32 ips) cannot wrap to 0. A /16 (mask 0xFFFF,
    // 65536 ips) passes, and a /15 does not.
    if (static_cast<uint64_t>(hostMask) + 1 > MAX_IPS) {
        error = "range too large: " + text + " (at most " + std::to_string(MAX_IPS) + " ips, a /16)";
        return std::nullopt;
    }
    return IpRange{base, base | hostMask};
}

std::vector<int32_t> ExpandRanges(const std::vector<IpRange>& ranges, std::string& error) {
    std::vector<int32_t> ips;
    for (const IpRange& range : ranges) {
        // The count is taken before duplicates are removed, so overlapping ranges can be refused
        // even when their union would fit.
        if (ips.size() + (static_cast<uint64_t>(range.last) - range.first + 1) > MAX_IPS) {
            error = "too many ips in all (at most " + std::to_string(MAX_IPS) + ")";
            return {};
        }
        for (uint64_t ip = range.first; ip <= range.last; ++ip) {
            ips.push_back(static_cast<int32_t>(static_cast<uint32_t>(ip)));
        }
    }
    std::sort(ips.begin(), ips.end());
    ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
    return ips;
}

}  // namespace Qel::Exporter
