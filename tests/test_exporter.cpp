// qel-exporter against the real server, real phones, a real Prometheus and real HTTP clients,
// in the test's own network namespace (its loopback brought up here).
#include <gtest/gtest.h>
#include <httplib.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "Fixture.h"

namespace Qel::Test {
namespace {

using Args = std::vector<std::string>;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A fresh network namespace has its loopback down.
bool BringLoopbackUp() {
    // Reads the flags of "lo" through a datagram socket, which only serves as a handle for the
    // interface ioctls, and sets IFF_UP only when it is clear, so a loopback that is already up
    // counts as success without a second ioctl; false when the socket or either ioctl fails.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    // The request is zero-initialised and at most IFNAMSIZ - 1 bytes are copied, so the name
    // always keeps its terminating zero.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up && (request.ifr_flags & IFF_UP) == 0) {
        // OR-ing keeps every other flag as read; the cast is needed because the | promotes the
        // short field to int.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    // The descriptor is closed whether or not the ioctls succeeded; the result was settled before.
    if (fd >= 0) {
        close(fd);
    }
    return up;
}

// Polls until done() holds, a short pause between two looks; false at the deadline.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = WAIT_LIMIT) {
    // done() is looked at before the deadline is checked, so it runs at least once even with a
    // zero limit, and a condition that already holds returns without any pause.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (done()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A status of 0 can never be a real HTTP status, so it marks a refused or timed-out connection;
// the header strings stay empty when the answer lacks them.
struct Reply {
    int status = 0;  // 0: no answer
    std::string body;
    std::string contentType;
    std::string csp;
};

// Only "GET" is sent as a GET; any other method string sends a POST with a one-byte text body. The
// five-second connect and read timeouts keep a hung exporter from stalling the test, and a failed
// call gives the empty Reply.
Reply Get(int port, const std::string& path, const std::string& method = "GET") {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(5, 0);
    const auto result = method == "GET" ? client.Get(path.c_str()) : client.Post(path.c_str(), "x", "text/plain");
    if (!result) {
        return {};
    }
    return Reply{result->status, result->body, result->get_header_value("Content-Type"),
                 result->get_header_value("Content-Security-Policy")};
}

// A non-200 answer gives a null document, which callers test with is_null; a 200 body that is not
// JSON makes json::parse throw.
json Phones(int port) {
    const Reply reply = Get(port, "/api/phones");
    return reply.status == 200 ? json::parse(reply.body) : json();
}

// The value of one sample of the exposition ("name{labels}" as written), or NaN.
double Sample(const std::string& metrics, const std::string& series) {
    // A line matches only when it starts with the series followed by a space, so "qel_server_up"
    // does not match a longer name, labels must be written exactly as the exporter writes them,
    // and "#" lines never match. For "qel_server_up 1" the text after the 14-character prefix is
    // "1", giving 1.0; stod stops at the first character that is not part of the number. NaN
    // compares unequal to everything, so a missing series fails any EXPECT_EQ.
    std::istringstream lines(metrics);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(series + " ", 0) == 0) {
            return std::stod(line.substr(series.size() + 1));
        }
    }
    return std::nan("");
}

class Exporter : public testing::Test {
protected:
    void SetUp() override {
        REQUIRE_PRIVATE_NAMESPACE();
        ASSERT_TRUE(BringLoopbackUp());
    }
    // Starts the exporter on a free port of the loopback; port is where it serves.
    void StartExporter(Args args, std::function<void()> inChild = {}) {
        // Port 0 lets the kernel choose a free port, which is read back from the exporter's
        // start-up line on stderr; the test's own arguments follow the fixed ones.
        args.insert(args.begin(), {QEL_EXPORTER_BIN, "--listen", "127.0.0.1:0", "--interval", "0.2"});
        exporter = std::make_unique<Process>(args, std::move(inChild));
        const std::string prefix = std::string("qel-exporter ") + QEL_VERSION + ": listening on http://127.0.0.1:";
        // An empty line means the prefix never appeared; stoi reads only the leading digits, so
        // anything after the port on that line is ignored.
        const std::string line = exporter->Err().WaitForPrefix(prefix);
        ASSERT_FALSE(line.empty()) << exporter->Err().Text();
        port = std::stoi(line.substr(prefix.size()));
    }
    // Waits for the exporter's JSON to satisfy want.
    json WaitForPhones(const std::function<bool(const json&)>& want) {
        // The last document fetched is returned even if the wait ran out, since Eventually's
        // result is dropped here; the caller's own checks then show the mismatch.
        json doc;
        Eventually([&] {
            doc = Phones(port);
            // The null check comes first, so want never sees the document of a failed request.
            return !doc.is_null() && want(doc);
        });
        return doc;
    }
    std::unique_ptr<Process> exporter;
    int port = 0;
};

TEST(ExporterCommandLine, BadCommandLineIsOneLineWithAPointerToTheHelpAndStatusTwo) {
    const std::vector<Args> cases = {
        {},
        {"10.0.0.x"},
        {"10.0.0.1/24"},      // bits set past the prefix
        {"10.0.0.0/33"},
        {"10.0.0.0/"},
        {"10.0.0.0/-1"},
        {"10.0.0.0/8"},       // more ips than a pass can scan
        {"10.0.0.0/16", "10.1.0.0/16"},
        {"--interval", "0", "10.0.0.1"},
        {"--depth", "0", "10.0.0.1"},
        {"--listen", "nowhere", "10.0.0.1"},
        {"--listen", "127.0.0.1:65536", "10.0.0.1"},
        {"--listen", "::1:80", "10.0.0.1"},
        {"--bogus", "10.0.0.1"},
    };
    // Each case is taken by value so the binary can be put in front without changing the case
    // list.
    for (Args args : cases) {
        std::string joined;
        for (const std::string& arg : args) {
            joined += arg + " ";
        }
        SCOPED_TRACE(joined);
        args.insert(args.begin(), QEL_EXPORTER_BIN);
        const RunResult result = RunToEnd(args);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("qel-exporter: ", 0), 0u) << result.err;
        const std::string pointer = "\nTry 'qel-exporter --help' for more information.\n";
        ASSERT_GE(result.err.size(), pointer.size()) << result.err;
        EXPECT_EQ(result.err.substr(result.err.size() - pointer.size()), pointer) << result.err;
        // Exactly two newlines: one for the error line and one for the pointer, so the error
        // itself fits on a single line.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << "one line and the pointer: " << result.err;
    }
}

TEST(ExporterCommandLine, VersionAndHelp) {
    const RunResult version = RunToEnd({QEL_EXPORTER_BIN, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("qel-exporter ") + QEL_VERSION + "\n");
    const RunResult help = RunToEnd({QEL_EXPORTER_BIN, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage:"), std::string::npos);
}

// The ranges decide which ips are drained; what the phones report shows up as JSON and as
// an exposition that Prometheus's own checker accepts.
TEST_F(Exporter, ServesThePhonesOfItsRangesAsJsonAndMetrics) {
    auto server = StartServer();
    ASSERT_TRUE(server);
    Process inside({QEL_PHONES_BIN, "--ip", "10.0.0.1", "--ports", "5000-5004", "--interval", "0.1"});
    Process edge({QEL_PHONES_BIN, "--ip", "10.0.0.3", "--ports", "7-9", "--interval", "0.1"});
    Process outside({QEL_PHONES_BIN, "--ip", "10.0.0.4", "--ports", "1-2", "--interval", "0.1"});
    StartExporter({"10.0.0.0/30"});
    const json doc = WaitForPhones([](const json& d) { return d["phones"].size() >= 8; });
    ASSERT_EQ(doc["phones"].size(), 8u) << doc.dump();
    std::set<std::pair<std::string, int>> seen;
    for (const json& phone : doc["phones"]) {
        seen.insert({phone["ip"].get<std::string>(), phone["port"].get<int>()});
        EXPECT_EQ(phone["state"], "reporting");
        EXPECT_TRUE(phone["stat1"].is_number_unsigned());
        EXPECT_LE(phone["first_seen"].get<double>(), phone["last_report"].get<double>());
    }
    const std::set<std::pair<std::string, int>> expected = {{"10.0.0.1", 5000}, {"10.0.0.1", 5001}, {"10.0.0.1", 5002},
                                                            {"10.0.0.1", 5003}, {"10.0.0.1", 5004}, {"10.0.0.3", 7},
                                                            {"10.0.0.3", 8},    {"10.0.0.3", 9}};
    EXPECT_EQ(seen, expected) << "10.0.0.4 lies outside 10.0.0.0/30";
    EXPECT_TRUE(doc["server"]["up"].get<bool>());

    const Reply metrics = Get(port, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(Sample(metrics.body, "qel_phone_reporting{ip=\"10.0.0.3\",port=\"8\"}"), 1);
    EXPECT_EQ(Sample(metrics.body, "qel_ip_phones{ip=\"10.0.0.1\",state=\"reporting\"}"), 5);
    // The disconnected count of an ip must be written even when it is zero; without that series
    // Sample gives NaN and this check fails.
    EXPECT_EQ(Sample(metrics.body, "qel_ip_phones{ip=\"10.0.0.3\",state=\"disconnected\"}"), 0);
    EXPECT_EQ(Sample(metrics.body, "qel_server_up"), 1);
    EXPECT_GE(Sample(metrics.body, "qel_entries_drained_total"), 8);
    EXPECT_EQ(metrics.body.find("10.0.0.4"), std::string::npos);

    // promtool reads the exposition from its standard input through the shell redirection; the
    // output must be empty as well as the status 0, so warnings fail too.
    const std::string file = testing::TempDir() + "qel-exporter-metrics.txt";
    std::ofstream(file) << metrics.body;
    const RunResult check = RunToEnd({"/bin/sh", "-c", "promtool check metrics < " + file});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out + check.err, "") << "promtool finds nothing to say";
    std::filesystem::remove(file);

    const Reply page = Get(port, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("/api/phones"), std::string::npos);
    EXPECT_NE(page.csp.find("default-src 'none'"), std::string::npos) << page.csp;
    std::string own = page.body;
    for (std::size_t at; (at = own.find("http://www.w3.org/2000/svg")) != std::string::npos;) {
        // 26 is the length of the namespace string being removed.
        own.erase(at, 26);  // a name, not an address: SVG elements are made in its namespace
    }
    // Together with the Content-Security-Policy check these reject any absolute URL, src
    // attribute, stylesheet link, CSS import or url() reference.
    for (const char* elsewhere : {"http:", "https:", "src=", "<link", "@import", "url("}) {
        EXPECT_EQ(own.find(elsewhere), std::string::npos) << "the page loads nothing from elsewhere: " << elsewhere;
    }
}

// Nothing but the three pages answers; garbage, half requests and a burst of connections
// leave the exporter serving.
TEST_F(Exporter, UnknownPathsAndMalformedRequestsDoNoHarm) {
    // No server is started: the HTTP side must answer even when nothing can be drained.
    StartExporter({"10.0.0.1"});
    const std::vector<std::pair<std::string, int>> paths = {
        {"/metrics", 200}, {"/api/phones", 200}, {"/", 200}, {"/nothing", 404}, {"/metrics/x", 404},
        {"/api", 404},     {"/api/phones/5", 404}, {"/index.html", 404}, {"/../etc/passwd", 404}};
    for (const auto& [path, status] : paths) {
        EXPECT_EQ(Get(port, path).status, status) << path;
    }
    // Any 4xx or 5xx answer to the POST is accepted.
    EXPECT_GE(Get(port, "/metrics", "POST").status, 400) << "read-only";

    // An unknown method, a request line without path, a bad version, an oversized path and header,
    // an absurd Content-Length, a malformed chunk, binary bytes and a truncated request.
    const std::vector<std::string> garbage = {
        "GARBAGE\r\n\r\n",
        "GET\r\n\r\n",
        "GET /metrics HTTP/9.9\r\n\r\n",
        "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(20000, 'h') + "\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        std::string("\0\xff\x01\x02 binary\r\n\r\n", 14),
        "GET /metrics HTTP/1.1\r\nHo",  // half a request, then the peer goes
    };
    // Each request goes over a fresh connection, six rounds over; shutting down the write side
    // ends the request, and the socket is closed without reading any reply.
    for (int round = 0; round < 6; ++round) {
        for (const std::string& request : garbage) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            shutdown(fd, SHUT_WR);
            close(fd);
        }
    }
    const Reply after = Get(port, "/metrics");
    EXPECT_EQ(after.status, 200);
    // With no server the value of qel_server_up is not asserted; that the series is present at all
    // shows the exposition is still written whole.
    EXPECT_FALSE(std::isnan(Sample(after.body, "qel_server_up")));
    // A zero wait gives -1 while the process still runs; after SIGTERM the exporter must exit with
    // status 0.
    EXPECT_EQ(exporter->Wait(std::chrono::milliseconds(0)), -1) << "still running";
    exporter->Kill(SIGTERM);
    EXPECT_EQ(exporter->Wait(), 0);
}

// A server that goes away leaves the data stale, not wrong: the phones stay as they were,
// the exporter says the server is unreachable, and when the server is back it goes on
// draining; every entry is counted once, across the restart.
TEST_F(Exporter, SurvivesTheServerRestartCountingNothingTwice) {
    auto server = StartServer();
    ASSERT_TRUE(server);
    StartExporter({"10.0.0.1"});
    std::vector<Connection> phones;
    auto reportOnce = [&phones](int32_t from, int32_t count) {
        for (int32_t phonePort = from; phonePort < from + count; ++phonePort) {
            Connection phone;
            ASSERT_TRUE(phone.Connect());
            ASSERT_TRUE(phone.Announce(0x0A000001, phonePort));
            ASSERT_TRUE(phone.Report(static_cast<uint64_t>(phonePort), 1));
            ASSERT_TRUE(phone.Barrier());
            phones.push_back(std::move(phone));  // stays connected: no marker follows
        }
    };
    auto metric = [this](const std::string& series) { return Sample(Get(port, "/metrics").body, series); };

    reportOnce(100, 20);
    // One scrape for both: the pass that drains them may not have ended at the first.
    ASSERT_TRUE(Eventually([&] {
        const std::string body = Get(port, "/metrics").body;
        return Sample(body, "qel_entries_drained_total") == 20 && Sample(body, "qel_server_up") == 1;
    }));

    // SIGKILL leaves the server no chance to end its connections; the phones are closed only after
    // it is gone, so no marker reaches any server.
    server->Kill(SIGKILL);
    EXPECT_GE(server->Wait(), 0);
    phones.clear();
    ASSERT_TRUE(Eventually([&] { return metric("qel_server_up") == 0; }));
    EXPECT_TRUE(exporter->Err().WaitForPrefix("qel-exporter: connection to the server lost; reconnecting").size());
    json doc = Phones(port);
    EXPECT_EQ(doc["phones"].size(), 20u) << "the last known state stays, stale";
    EXPECT_FALSE(doc["server"]["up"].get<bool>());
    EXPECT_FALSE(doc["server"]["error"].is_null());

    // The new server listens under the same name, so the exporter reconnects to it by itself.
    server = StartServer();
    ASSERT_TRUE(server);
    ASSERT_TRUE(exporter->Err().WaitForPrefix("qel-exporter: connected to the server again after ").size());
    reportOnce(200, 10);
    // Three further drain passes after the 30th entry give any double count the time to appear
    // before the totals are checked exactly.
    ASSERT_TRUE(Eventually([&] { return metric("qel_entries_drained_total") >= 30; }));
    const double drains = metric("qel_drains_total");
    ASSERT_TRUE(Eventually([&] { return metric("qel_drains_total") >= drains + 3; }));
    const std::string text = Get(port, "/metrics").body;
    EXPECT_EQ(Sample(text, "qel_entries_drained_total"), 30);
    EXPECT_EQ(Sample(text, "qel_server_up"), 1);
    // One connection per server lifetime.
    EXPECT_EQ(Sample(text, "qel_server_connections_total"), 2);
    EXPECT_EQ(Sample(text, "qel_ip_phones{ip=\"10.0.0.1\",state=\"reporting\"}"), 30);
    EXPECT_EQ(Sample(text, "qel_phone_stat1{ip=\"10.0.0.1\",port=\"119\"}"), 119);
    EXPECT_EQ(Sample(text, "qel_phone_stat1{ip=\"10.0.0.1\",port=\"209\"}"), 209);
}

// A real Prometheus scrapes the exporter every second while 100 phones run; its query API
// sees all of them reporting, then ten of them disconnected after they are stopped.
// Run as a user without the control right, the exporter says so once and tries again after
// its back-off, without claiming a connection each time.
TEST_F(Exporter, RefusedControlIsSaidOnceAndRetriedWithBackOff) {
    // The exporter is started as another user through AsNobody, which needs root.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the exporter as another user";
    }
    auto server = StartServer();
    ASSERT_TRUE(server);
    StartExporter({"10.0.0.1"}, AsNobody);
    // Four or more counted attempts show that retries keep happening while none of them succeeds.
    ASSERT_TRUE(Eventually([&] { return Sample(Get(port, "/metrics").body, "qel_server_connections_total") >= 4; }));
    EXPECT_EQ(Sample(Get(port, "/metrics").body, "qel_server_up"), 0);
    const std::vector<std::string> lines = exporter->Err().Lines();
    const auto saying = [&lines](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&text](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    // This text is also part of "connected to the server again after", so zero rules out both the
    // first connection and a reconnection.
    EXPECT_EQ(saying("connected to the server"), 0) << exporter->Err().Text();
    EXPECT_EQ(saying("reconnecting with back-off"), 1) << exporter->Err().Text();
}

TEST_F(Exporter, PrometheusSeesHundredPhonesThenNinetyAndTen) {
    auto server = StartServer();
    ASSERT_TRUE(server);
    Process phones({QEL_PHONES_BIN, "--ip", "10.0.0.1", "--ports", "5000-5099", "--interval", "0.5"});
    StartExporter({"10.0.0.0/24"});

    // The directory name carries the process id so that concurrent runs do not share Prometheus
    // storage.
    const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / ("qel-prometheus-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Scrapes and rule evaluations every second, one static target: the exporter on its chosen
    // port.
    std::ofstream(dir / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                             "scrape_configs:\n  - job_name: qel\n    static_configs:\n"
                                             "      - targets: ['127.0.0.1:" + std::to_string(port) + "']\n";
    constexpr int PROMETHEUS_PORT = 9090;  // the namespace is the test's own
    Process prometheus({"/usr/bin/prometheus", "--config.file=" + (dir / "prometheus.yml").string(),
                        "--storage.tsdb.path=" + (dir / "data").string(),
                        "--web.listen-address=127.0.0.1:" + std::to_string(PROMETHEUS_PORT), "--log.level=warn"});
    // An instant query; Prometheus gives each result's value as a pair of timestamp and string, so
    // the string is parsed with stod. A failed request or an empty result gives NaN, which no
    // comparison accepts, so Eventually keeps polling.
    auto query = [](const std::string& promql) {
        httplib::Client client("127.0.0.1", PROMETHEUS_PORT);
        client.set_connection_timeout(5, 0);
        client.set_read_timeout(5, 0);
        const auto result = client.Get(("/api/v1/query?query=" + httplib::detail::encode_query_param(promql)).c_str());
        if (!result || result->status != 200) {
            return std::nan("");
        }
        const json doc = json::parse(result->body);
        const json& data = doc["data"]["result"];
        return data.empty() ? std::nan("") : std::stod(data[0]["value"][1].get<std::string>());
    };
    // Sixty seconds leave room for Prometheus to start and for several one-second scrapes.
    const auto limit = std::chrono::seconds(60);
    EXPECT_TRUE(Eventually([&] { return query("sum(qel_phone_reporting)") == 100; }, limit)) << prometheus.Err().Text();
    EXPECT_EQ(query("sum(qel_ip_phones{state=\"reporting\"})"), 100);
    EXPECT_EQ(query("up{job=\"qel\"}"), 1);

    // Ports 5000 through 5009 inclusive: ten phones are told to stop.
    const RunResult stop = RunToEnd({QEL_STAT_BIN, "stop", "10.0.0.1", "5000", "5009"});
    ASSERT_EQ(stop.status, 0) << stop.err;
    // "== 0" keeps only the series whose value is 0, so their sum is 0 and their count is 10; the
    // count is checked because an aggregation over no series gives no result at all, that is NaN
    // here.
    EXPECT_TRUE(Eventually([&] { return query("sum(qel_phone_reporting == 0)") == 0 &&
                                        query("count(qel_phone_reporting == 0)") == 10; }, limit));
    EXPECT_TRUE(Eventually([&] { return query("sum(qel_ip_phones{state=\"reporting\"})") == 90 &&
                                        query("sum(qel_ip_phones{state=\"disconnected\"})") == 10; }, limit));
    EXPECT_EQ(query("sum(qel_phone_reporting)"), 90);
    // Prometheus is stopped and waited for before its storage directory is removed, so nothing
    // writes into it during the removal.
    prometheus.Kill(SIGTERM);
    prometheus.Wait();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace Qel::Test
