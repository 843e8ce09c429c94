// What the command-line tools share: ip and port-range arguments, and exit statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "QelClient.h"

namespace CLI {
class App;
}

namespace Qel::Tool {

// Exit statuses of every tool.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILURE_RUNTIME = 1;  // server not running, connection lost, time-out
inline constexpr int EXIT_USAGE = 2;

// An ip is either a dotted quad (10.0.0.1 stands for 0x0A000001) or a signed 32-bit integer.
std::optional<int32_t> ParseIp(const std::string& text);
std::string FormatIp(int32_t ip);

std::optional<int32_t> ParseInt32(const std::string& text);

struct PortRange {
    int32_t from;
    int32_t to;
};
// "FROM-TO" or a single port.
std::optional<PortRange> ParsePortRange(const std::string& text);

// The line a tool prints when it cannot reach the server.
std::string NotRunningLine(const std::string& tool, const std::string& socketName);

// Reports a failed call on standard error; gives the exit status for it.
int Fail(const std::string& tool, const Status& status, const std::string& socketName);

// Reports bad arguments with the command's usage on standard error; gives the exit status.
int Usage(const std::string& tool, const CLI::App& command, const std::string& error);

}  // namespace Qel::Tool
