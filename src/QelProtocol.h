// The wire protocol shared by the server and every peer: the socket name, the event-loop
// constants, the 200-byte Message record, the statistics result record and the control identity.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// ---------------------------------------------------------------------------------------------
// Socket and event loop
// ---------------------------------------------------------------------------------------------

static constexpr char STATISTIC_SOCKET_NAME[] = "qel.clientemulator.statistic";

static constexpr int MAX_EVENTS = 196;
static constexpr int EVENT_CONNECT = 34;
static constexpr int EVENT_READ = 36;
static constexpr int EVENT_EXIT = 37;

// ---------------------------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------------------------

static constexpr uint32_t MAX_ARGS_LEN = 128;
static constexpr uint32_t MAX_RET_LEN = 64;
static constexpr uint32_t MAX_WAIT_RESPONSE_TIME = 5;  // seconds

// A peer that stalls part-way through a record must not hold up the one worker thread for
// long: the whole record, not each call, has this long to cross the socket.
static constexpr int MAX_TRANSFER_TIME_MS = 2000;

// Entries the statistics store holds at most, over all ips. Far above any real emulator (every
// port of sixteen ips), yet small enough that a peer inventing pairs cannot take the host's
// memory: about 64 MiB.
static constexpr std::size_t MAX_STATS_ENTRIES = std::size_t{1} << 20;

static constexpr uint32_t MSG_REQUEST_SYNC = 0x22513;
static constexpr uint32_t MSG_REQUEST_ASYNC = 0x22514;
static constexpr uint32_t MSG_RESPONSE = 0x22515;

static constexpr uint32_t CMD_CLIENT_CONNECT = 224;
static constexpr uint32_t CMD_STOP_CLIENT = 225;
static constexpr uint32_t CMD_REPORT_STATS = 226;
static constexpr uint32_t CMD_CLIENT_CONTROL = 502;
static constexpr uint32_t CMD_GET_STATS = 503;

static constexpr int CONTROL_START = 1;
static constexpr int CONTROL_STOP = 2;

// Frame-rate and lag thresholds of the emulated phones; the server itself reads none of them.
static constexpr double BAD_FPS_RATIO_RED = 3.0;
static constexpr double BAD_FPS_RATIO_YELLOW = 1.0;
static constexpr int FPS_YELLOW_60 = 58;
static constexpr int FPS_YELLOW_30 = 29;
static constexpr int FPS_RED_60 = 54;
static constexpr int FPS_RED_30 = 27;
static constexpr int MIN_FPS_RED_60 = 40;
static constexpr int MIN_FPS_RED_30 = 20;
static constexpr int LAG_RED = 600;
static constexpr int LAG_YELLOW = 400;

// One record of the protocol, both ways. Its bytes travel in memory order, host byte order,
// with nothing around them.
struct Message {
    uint32_t cmd;
    uint32_t type;
    uint8_t args[MAX_ARGS_LEN];
    uint8_t ret[MAX_RET_LEN];
};
static_assert(sizeof(Message) == 200);
static_assert(offsetof(Message, cmd) == 0 && offsetof(Message, type) == 4);
static_assert(offsetof(Message, args) == 8 && offsetof(Message, ret) == 136);
static_assert(std::is_trivially_copyable_v<Message>);

// Values inside args and ret sit at fixed byte offsets; read and write them byte by byte so
// that no struct layout or alignment ever decides where a value lands.
template <typename T, std::size_t N>
inline T ReadArg(const uint8_t (&area)[N], std::size_t offset) {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, area + offset, sizeof(T));
    return value;
}

template <typename T, std::size_t N>
inline void WriteArg(uint8_t (&area)[N], std::size_t offset, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(area + offset, &value, sizeof(T));
}

// One stored statistics entry, and the result of CMD_GET_STATS at the start of ret.
struct ClientStatsInfo {
    ClientStatsInfo() = default;
    ClientStatsInfo(int32_t ipValue, int32_t portValue, uint32_t stat1Value, uint32_t stat2Value, int32_t remainValue)
        : ip(ipValue), port(portValue), stat1(stat1Value), stat2(stat2Value), remain(remainValue) {}

    int32_t ip = 0;
    int32_t port = 0;
    uint32_t stat1 = 0;
    uint32_t stat2 = 0;
    int32_t remain = -1;
};

static constexpr std::size_t STATS_INFO_SIZE = 20;

inline void PackStatsInfo(uint8_t (&ret)[MAX_RET_LEN], const ClientStatsInfo& info) {
    WriteArg(ret, 0, info.ip);
    WriteArg(ret, 4, info.port);
    WriteArg(ret, 8, info.stat1);
    WriteArg(ret, 12, info.stat2);
    WriteArg(ret, 16, info.remain);
}

inline ClientStatsInfo UnpackStatsInfo(const uint8_t (&ret)[MAX_RET_LEN]) {
    return ClientStatsInfo(ReadArg<int32_t>(ret, 0), ReadArg<int32_t>(ret, 4), ReadArg<uint32_t>(ret, 8),
                           ReadArg<uint32_t>(ret, 12), ReadArg<int32_t>(ret, 16));
}

// ---------------------------------------------------------------------------------------------
// Control identity
// ---------------------------------------------------------------------------------------------

// The pair the control client announces as its ip and port. Neither is 0 (a client that has
// not announced) nor -1 (the all-clients address), and the port half lies far outside the
// range of a real port, so no phone announces it by accident.
static constexpr int32_t CONTROL_MAGIC1 = 0x5145'4C43;
static constexpr int32_t CONTROL_MAGIC2 = 0x0C7A'7331;

inline bool IsControl(int ip, int port) {
    return ip == CONTROL_MAGIC1 && port == CONTROL_MAGIC2;
}

// ---------------------------------------------------------------------------------------------
// Addresses
// ---------------------------------------------------------------------------------------------

// Fills the abstract address of a name: a leading zero, the name, and zeros to the end of the
// path. Its length is always the whole structure: a peer that passes a length computed from
// the name names a different abstract socket and does not reach the server. False when the
// name does not fit with its leading and terminating zeros.
inline bool FillAbstractAddress(const char* name, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(name);
    if (len + 2 > sizeof(addr.sun_path)) {
        return false;
    }
    std::memcpy(addr.sun_path + 1, name, len + 1);
    return true;
}

// Creates a listening socket on the abstract name. The second argument has no effect. -1 with
// errno as the failed call left it.
inline int socket_local_server(const char* name, int /*unused*/, int type) {
    sockaddr_un addr;
    if (!FillAbstractAddress(name, addr)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = socket(AF_UNIX, type, 0);
    if (fd < 0) {
        return -1;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0 || listen(fd, 1) < 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}
