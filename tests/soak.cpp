// qel-soak: a few hundred phones reporting, connecting and disconnecting at random against the
// real server, one control client draining all the while. In rounds: after each round's
// activity every phone's records are known to be handled, and the store must then hold exactly
// the latest report or disconnect marker of every pair that changed since it was last drained:
// nothing lost, nothing handed out twice.
//   qel-soak [--seconds N] [--phones N] [--seed N]     (root: runs in a namespace of its own)
#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Process.h"
#include "QelClient.h"

namespace {

using namespace Qel;
using namespace Qel::Test;
using Clock = std::chrono::steady_clock;

constexpr int32_t WATCHED_IP = 1;  // drained in the middle of the activity as well
constexpr int32_t ROUND_IP = 2;    // drained only when a round has settled

struct Event {
    bool marker = false;
    uint32_t seq = 0;
    bool operator==(const Event&) const = default;
};

struct PhoneState {
    int32_t ip = 0;
    int32_t port = 0;
    Connection connection;
    bool connected = false;
    uint32_t seq = 0;                     // last report sent
    std::optional<Event> latest;          // latest event not yet known to be drained
    std::optional<uint32_t> lastDrained;  // seq of the last report drained
};

int failures = 0;

void Check(bool ok, const std::string& what) {
    if (!ok) {
        ++failures;
        if (failures <= 20) {
            std::fprintf(stderr, "qel-soak: %s\n", what.c_str());
        }
    }
}

class Soak {
public:
    Soak(Process& s, int phones, unsigned seed) : server(s), random(seed) {
        states.resize(static_cast<std::size_t>(phones));
        for (int i = 0; i < phones; ++i) {
            states[i].ip = i % 2 == 0 ? WATCHED_IP : ROUND_IP;
            states[i].port = i;
        }
    }

    bool Start() { return control.ConnectControl().Ok() && control.Barrier().Ok(); }

    void Round(int actions) {
        for (int a = 0; a < actions; ++a) {
            PhoneState& phone = states[random() % states.size()];
            const unsigned roll = random() % 10;
            if (!phone.connected) {
                Connect(phone);
            } else if (roll < 8) {
                Report(phone);
            } else {
                Disconnect(phone);
            }
            if (a % 25 == 0) {
                DrainWatched(false);
            }
        }
        Settle();
        DrainWatched(true);
        DrainRound();
    }

    void Finish() {
        for (PhoneState& phone : states) {
            if (phone.connected) {
                Disconnect(phone);
            }
        }
        Settle();
        DrainWatched(true);
        DrainRound();
    }

    uint64_t reports = 0;
    uint64_t drained = 0;

private:
    void Connect(PhoneState& phone) {
        Check(phone.connection.Connect().Ok(), "connect");
        Check(phone.connection.Announce(phone.ip, phone.port).Ok(), "announce");
        phone.connected = true;
        ++connects;
    }
    void Report(PhoneState& phone) {
        ++phone.seq;
        Check(phone.connection.Report(phone.seq, static_cast<uint32_t>(phone.port)).Ok(), "report");
        phone.latest = Event{false, phone.seq};
        ++reports;
    }
    void Disconnect(PhoneState& phone) {
        phone.connection.Close();
        phone.connected = false;
        phone.latest = Event{true, 0};
        ++disconnects;
    }

    // Every record sent so far has been handled: a round trip on each connected phone, and
    // the server has logged every disconnect.
    void Settle() {
        for (PhoneState& phone : states) {
            if (phone.connected) {
                Check(phone.connection.Barrier().Ok(), "barrier of phone " + std::to_string(phone.port));
            }
        }
        const long expected = disconnects;
        const bool settled = server.Out().WaitFor([&](const std::vector<std::string>& lines) {
            long count = 0;
            for (const std::string& line : lines) {
                count += line.rfind("Client disconnected ", 0) == 0;
            }
            return count >= expected;
        });
        Check(settled, "the server did not log every disconnect");
    }

    PhoneState* Find(const ClientStatsInfo& entry) {
        if (entry.port < 0 || static_cast<std::size_t>(entry.port) >= states.size()) {
            return nullptr;
        }
        PhoneState& phone = states[static_cast<std::size_t>(entry.port)];
        return phone.ip == entry.ip ? &phone : nullptr;
    }

    std::vector<ClientStatsInfo> Drain(int32_t ip) {
        std::vector<ClientStatsInfo> entries;
        Check(control.Drain(ip, entries).Ok(), "drain");
        drained += entries.size();
        return entries;
    }

    // In the middle of the activity an entry may be any report not handed out before, or a
    // marker. Once settled, a report must be the pair's last one and the latest report of every
    // pair must have been handed out by now; a marker must follow a disconnect not yet drained
    // (markers carry no sequence, so those are checked exactly on the other ip).
    void DrainWatched(bool settled) {
        for (const ClientStatsInfo& entry : Drain(WATCHED_IP)) {
            PhoneState* phone = Find(entry);
            if (phone == nullptr) {
                Check(false, "an entry of no phone: port " + std::to_string(entry.port));
                continue;
            }
            const std::string name = "port " + std::to_string(phone->port);
            if (IsDisconnectMarker(entry)) {
                if (settled) {
                    Check(phone->latest && phone->latest->marker, name + ": a marker after no disconnect");
                }
                continue;
            }
            Check(entry.stat2 == static_cast<uint32_t>(phone->port), name + ": a report with another phone's values");
            Check(!phone->lastDrained || entry.stat1 > *phone->lastDrained,
                  name + ": report " + std::to_string(entry.stat1) + " handed out again or out of order");
            Check(entry.stat1 <= phone->seq, name + ": a report that was never sent");
            phone->lastDrained = entry.stat1;
            if (settled) {
                Check(phone->latest && *phone->latest == Event{false, entry.stat1}, name + ": not its latest report");
            }
        }
        if (!settled) {
            return;
        }
        for (PhoneState& phone : states) {
            if (phone.ip == WATCHED_IP && phone.latest) {
                if (!phone.latest->marker) {
                    Check(phone.lastDrained == phone.latest->seq, "port " + std::to_string(phone.port) + ": latest report lost");
                }
                phone.latest.reset();
            }
        }
    }

    // Drained only once settled: exactly the latest event of every changed pair.
    void DrainRound() {
        std::map<int32_t, Event> got;
        for (const ClientStatsInfo& entry : Drain(ROUND_IP)) {
            Check(got.count(entry.port) == 0, "port " + std::to_string(entry.port) + " handed out twice");
            got[entry.port] = Event{IsDisconnectMarker(entry), IsDisconnectMarker(entry) ? 0 : entry.stat1};
        }
        for (PhoneState& phone : states) {
            if (phone.ip != ROUND_IP) {
                continue;
            }
            const auto it = got.find(phone.port);
            if (phone.latest) {
                Check(it != got.end() && it->second == *phone.latest,
                      "port " + std::to_string(phone.port) + ": latest event lost or wrong");
            } else {
                Check(it == got.end(), "port " + std::to_string(phone.port) + ": an entry that was handed out before");
            }
            phone.latest.reset();
        }
    }

    Process& server;
    std::mt19937 random;
    std::vector<PhoneState> states;
    Connection control;
    long connects = 0;
    long disconnects = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Phones that close under the server's writes see EPIPE, not the signal.
    std::signal(SIGPIPE, SIG_IGN);
    double seconds = 60;
    int phones = 300;
    unsigned seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (option == "--phones") {
            phones = std::atoi(argv[i + 1]);
        } else if (option == "--seed") {
            seed = static_cast<unsigned>(std::atoi(argv[i + 1]));
        }
    }
    if (unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "qel-soak: needs a network namespace of its own (run as root); skipped\n");
        return 0;
    }
    auto server = StartServer();
    if (!server) {
        std::fprintf(stderr, "qel-soak: the server did not start\n");
        return 1;
    }
    Soak soak(*server, phones, seed);
    if (!soak.Start()) {
        std::fprintf(stderr, "qel-soak: the control client could not connect\n");
        return 1;
    }
    // The first round sizes the store and the tables; from then on nothing may grow.
    soak.Round(2000);
    const int fds = server->OpenFds();
    const long rss = server->ResidentKiB();
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    int rounds = 1;
    while (Clock::now() < end) {
        soak.Round(2000);
        ++rounds;
    }
    soak.Finish();
    Connection probe;
    Check(probe.Connect().Ok() && probe.Barrier().Ok(), "the server is not serving");
    probe.Close();
    Check(server->Out().WaitFor([&](const auto&) { return server->OpenFds() <= fds; }, WAIT_LIMIT),
          "descriptors not back: " + std::to_string(server->OpenFds()) + " against " + std::to_string(fds));
    const long grown = server->ResidentKiB() - rss;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (Under the sanitizers freed memory is kept aside for a while: no measure there.)
    Check(grown <= 1024, "resident memory grew by " + std::to_string(grown) + " KiB");
#endif
    std::printf("qel-soak: %d rounds, %llu reports, %llu entries drained, memory %+ld KiB, %d problems\n", rounds,
                static_cast<unsigned long long>(soak.reports), static_cast<unsigned long long>(soak.drained), grown,
                failures);
    std::printf("%d passed, %d failed\n", failures == 0 ? 1 : 0, failures == 0 ? 0 : 1);
    return failures == 0 ? 0 : 1;
}
