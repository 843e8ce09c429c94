/*
 * Renders a fleet snapshot in two forms: the Prometheus text exposition for /metrics and a JSON
 * document for /api/phones. In the metrics text, each family's HELP and TYPE lines come before all
 * of its samples. The per-phone label strings are therefore built once, in the snapshot map's
 * order, and every family loop walks the same map again and picks them up by position. Counts per
 * ip come from CountByIp in both renderers, and each distinct ip is formatted as text only once.
 */
#include "Render.h"

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "ToolSupport.h"

namespace Qel::Exporter {

namespace {

// Seconds as Prometheus reads them: the shortest text that reads back as the same value, so
// that a growing sum keeps its fractions and a Unix time its milliseconds.
std::string Seconds(double value) {
    // Given no format argument, to_chars writes the shortest form that reads back exactly: 0.0025
    // becomes "0.0025" and 5 becomes "5". 64 chars is far more than the longest such double needs.
    char text[64];
    const auto written = std::to_chars(text, text + sizeof(text), value);
    return std::string(text, written.ptr);
}

// Collects exposition text in out. Family writes a family's HELP and TYPE header and must be
// called before that family's samples. Sample writes name, then {labels} if there are any, then
// the value. Labels go out exactly as given, so callers pass them already quoted.
class Exposition {
public:
    void Family(const char* name, const char* type, const char* help) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    }
    void Sample(const std::string& name, const std::string& labels, const std::string& value) {
        out += name;
        // An empty label string gives the bare metric name, as the server-wide metrics below use.
        if (!labels.empty()) {
            out += '{';
            out += labels;
            out += '}';
        }
        out += ' ';
        out += value;
        out += '\n';
    }
    std::string out;
};

struct IpCount {
    int reporting = 0;
    int disconnected = 0;
};

std::map<int32_t, IpCount> CountByIp(const Snapshot& snapshot) {
    std::map<int32_t, IpCount> counts;
    for (const auto& [key, phone] : snapshot.phones) {
        IpCount& count = counts[key.first];
        ++(phone.reporting ? count.reporting : count.disconnected);
    }
    return counts;
}

}  // namespace

std::string RenderMetrics(const Snapshot& snapshot, const PageInfo& info) {
    Exposition e;
    // An estimate of about 260 bytes per phone across its families, plus room for the fixed part.
    // Output that goes past it only costs a reallocation.
    e.out.reserve(256 + snapshot.phones.size() * 260);
    std::map<int32_t, std::string> ipLabels;
    std::vector<std::string> labels;
    labels.reserve(snapshot.phones.size());
    for (const auto& [key, phone] : snapshot.phones) {
        // Each ip is formatted once. qel_ip_phones later reads ipLabels[ip], and every ip that
        // CountByIp yields is already present because both come from the same phones.
        auto [it, added] = ipLabels.try_emplace(key.first);
        if (added) {
            it->second = Tool::FormatIp(key.first);
        }
        // labels[i] belongs to the i-th phone in map order. Every family loop below walks the same
        // map, so the index stays aligned with it.
        labels.push_back("ip=\"" + it->second + "\",port=\"" + std::to_string(key.second) + "\"");
    }

    e.Family("qel_phone_stat1", "gauge", "First statistic of the phone's latest report.");
    std::size_t i = 0;
    for (const auto& [key, phone] : snapshot.phones) {
        e.Sample("qel_phone_stat1", labels[i++], std::to_string(phone.stat1));
    }
    e.Family("qel_phone_stat2", "gauge", "Second statistic of the phone's latest report.");
    i = 0;
    for (const auto& [key, phone] : snapshot.phones) {
        e.Sample("qel_phone_stat2", labels[i++], std::to_string(phone.stat2));
    }
    e.Family("qel_phone_reporting", "gauge", "1 while the phone reports, 0 once its disconnect marker was drained.");
    i = 0;
    for (const auto& [key, phone] : snapshot.phones) {
        e.Sample("qel_phone_reporting", labels[i++], phone.reporting ? "1" : "0");
    }
    e.Family("qel_phone_last_report_timestamp_seconds", "gauge",
             "Unix time at which the phone's latest report was drained.");
    i = 0;
    for (const auto& [key, phone] : snapshot.phones) {
        const std::string& label = labels[i++];
        // A phone seen only through its disconnect marker has lastReport 0. It gets no sample at
        // all rather than a timestamp at the epoch.
        if (phone.lastReport > 0) {
            e.Sample("qel_phone_last_report_timestamp_seconds", label, Seconds(phone.lastReport));
        }
    }

    e.Family("qel_ip_phones", "gauge", "Phones of the ip by state: reporting, or disconnected.");
    for (const auto& [ip, count] : CountByIp(snapshot)) {
        const std::string label = "ip=\"" + ipLabels[ip] + "\",state=";
        e.Sample("qel_ip_phones", label + "\"reporting\"", std::to_string(count.reporting));
        e.Sample("qel_ip_phones", label + "\"disconnected\"", std::to_string(count.disconnected));
    }

    const Counters& c = snapshot.counters;
    e.Family("qel_server_up", "gauge", "1 when the latest drain of every ip succeeded, 0 while the server cannot be reached or refuses.");
    e.Sample("qel_server_up", "", c.serverUp ? "1" : "0");
    e.Family("qel_server_connections_total", "counter", "Control connections made to the server, the first included.");
    e.Sample("qel_server_connections_total", "", std::to_string(c.connects));
    e.Family("qel_entries_drained_total", "counter", "Statistics entries taken out of the server's store.");
    e.Sample("qel_entries_drained_total", "", std::to_string(c.entriesDrained));
    e.Family("qel_drains_total", "counter", "Passes that drained every ip.");
    e.Sample("qel_drains_total", "", std::to_string(c.drains));
    e.Family("qel_drain_failures_total", "counter", "Passes cut short or not begun because the server could not be reached.");
    e.Sample("qel_drain_failures_total", "", std::to_string(c.drainFailures));
    e.Family("qel_drain_duration_seconds", "histogram", "Time a pass over every ip took.");
    uint64_t cumulative = 0;
    // Prometheus buckets are cumulative, but Counters keeps a count per bucket, so the counts are
    // summed here: 3, 0, 2 become 3, 3, 5.
    for (std::size_t b = 0; b < DRAIN_BUCKETS.size(); ++b) {
        cumulative += c.drainBuckets[b];
        e.Sample("qel_drain_duration_seconds_bucket", "le=\"" + Seconds(DRAIN_BUCKETS[b]) + "\"", std::to_string(cumulative));
    }
    // +Inf equals drains, because every successful pass is counted there, including any over 5 s
    // that fell in no bucket.
    e.Sample("qel_drain_duration_seconds_bucket", "le=\"+Inf\"", std::to_string(c.drains));
    e.Sample("qel_drain_duration_seconds_sum", "", Seconds(c.drainSeconds));
    e.Sample("qel_drain_duration_seconds_count", "", std::to_string(c.drains));
    e.Family("qel_exporter_interval_seconds", "gauge", "Time between the starts of two passes.");
    e.Sample("qel_exporter_interval_seconds", "", Seconds(info.intervalSeconds));
    e.Family("qel_exporter_build_info", "gauge", "The exporter's version, as a label.");
    e.Sample("qel_exporter_build_info", "version=\"" + info.version + "\"", "1");
    return std::move(e.out);
}

std::string RenderJson(const Snapshot& snapshot, const PageInfo& info) {
    using nlohmann::json;
    const Counters& c = snapshot.counters;
    json ips = json::array();
    for (const auto& [ip, count] : CountByIp(snapshot)) {
        // ip_value keeps the signed 32-bit value next to the dotted text, so a script can match
        // the server's own order of ips.
        ips.push_back({{"ip", Tool::FormatIp(ip)}, {"ip_value", ip}, {"reporting", count.reporting},
                       {"disconnected", count.disconnected}});
    }
    json phones = json::array();
    std::map<int32_t, std::string> ipTexts;
    for (const auto& [key, phone] : snapshot.phones) {
        auto [it, added] = ipTexts.try_emplace(key.first);
        if (added) {
            it->second = Tool::FormatIp(key.first);
        }
        phones.push_back({{"ip", it->second},
                          {"ip_value", key.first},
                          {"port", key.second},
                          {"stat1", phone.stat1},
                          {"stat2", phone.stat2},
                          {"state", phone.reporting ? "reporting" : "disconnected"},
                          {"first_seen", phone.firstSeen},
                          {"last_seen", phone.lastSeen},
                          {"last_report", phone.lastReport > 0 ? json(phone.lastReport) : json(nullptr)}});
    }
    json history = json::array();
    for (const Point& point : snapshot.history) {
        // Each point is written as a compact array [time, reporting, disconnected] rather than as
        // an object.
        history.push_back({point.time, point.reporting, point.disconnected});
    }
    const json document = {
        {"version", info.version},
        {"now", snapshot.now},
        {"interval_seconds", info.intervalSeconds},
        {"server", {{"up", c.serverUp},
                    {"since", c.serverChangedAt > 0 ? json(c.serverChangedAt) : json(nullptr)},
                    {"error", c.serverError.empty() ? json(nullptr) : json(c.serverError)},
                    {"connections_total", c.connects}}},
        {"drains", {{"total", c.drains},
                    {"failures_total", c.drainFailures},
                    {"entries_total", c.entriesDrained},
                    {"last_duration_seconds", c.lastDrainSeconds}}},
        {"ips", std::move(ips)},
        {"phones", std::move(phones)},
        {"history", std::move(history)},
    };
    // dump() with no indent gives the compact form, with no whitespace.
    return document.dump();
}

}  // namespace Qel::Exporter
