// What the command-line tools share: ip, port and number arguments, the voice of their errors,
// exit statuses, --version, bash completion, output that knows when it was not written, and
// the control right as the kernel reports the server's credentials.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QelClient.h"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace Qel::Tool {

// Exit statuses of every tool.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILURE_RUNTIME = 1;  // server not running, refused, output not written
inline constexpr int EXIT_USAGE = 2;

// The ports the tools take: what a phone can have. The wire carries 32-bit values, and the
// client library keeps them, but no phone has port 70000 or -5.
inline constexpr int32_t PORT_MAX = 65535;

// An ip is a dotted quad (10.0.0.1 stands for 0x0A000001), a decimal 0 to 4294967295, a
// negative 32-bit value (-1 is 255.255.255.255), or hexadecimal (0x0A000001).
std::optional<int32_t> ParseIp(const std::string& text);
std::string FormatIp(int32_t ip);
// The error for text that ParseIp does not take.
std::string IpError(const std::string& text);

// A signed 32-bit decimal, nothing else around it.
std::optional<int32_t> ParseInt32(const std::string& text);
// A port, 0 to PORT_MAX.
std::optional<int32_t> ParsePort(const std::string& text);
// A finite decimal number, nothing else around it.
std::optional<double> ParseNumber(const std::string& text);

struct PortRange {
    int32_t from;
    int32_t to;
};
// A range as the user may write it in every tool: "FROM-TO", "FROM TO" (two words) or a single
// port. Empty on success, else the error to print.
std::string ParsePortRange(const std::vector<std::string>& words, PortRange& out);

// "in [MIN - MAX]" in the help, and the check of a number (a whole one if whole) against it;
// the error says whether the value is no number at all or out of the range.
CLI::Validator NumberIn(double min, double max, bool whole = false);

// Sets up what every tool has: --version (QEL_VERSION from the build), a hidden
// --bash-completion that prints the completion script generated from the definition, and
// extras left for ParseCommandLine to report in the tools' own words.
void AddCommonOptions(CLI::App& app);
// The bash completion script of app, from its options and subcommands.
std::string BashCompletion(const CLI::App& app);

// Parses argv. Help, version and completion are printed here. Returns -1 when the tool goes on,
// else the exit status (0 after help or version, EXIT_USAGE after the error, which is printed).
int ParseCommandLine(CLI::App& app, int argc, char** argv);

// The line a tool prints when it cannot reach the server.
std::string NotRunningLine(const std::string& tool, const std::string& socketName);

// Reports a failed call on standard error; gives the exit status for it.
int Fail(const std::string& tool, const Status& status, const std::string& socketName);

// Reports bad arguments in one line, with a pointer to the command's --help, on standard
// error; gives the exit status.
int Usage(const std::string& tool, const CLI::App& command, const std::string& error);

// Standard output written through write(2): each call writes all of text or reports why not,
// so a tool can say exactly which of its lines are lost.
class Output {
public:
    bool Write(const std::string& text);
    // errno of the failed write
    int Error() const { return error; }
    // The reader of the pipe has gone: the quiet end a broken pipe gives.
    bool Broken() const { return error == EPIPE; }

private:
    int error = 0;
};

// Ends the process as SIGPIPE would, for a command whose reader has gone.
[[noreturn]] void EndByBrokenPipe();

// The user's name, or "uid N" when it has none.
std::string UserName(uid_t uid);
// Whom the server grants control: "root", or "root or qel (uid 999)".
std::string ControlUsers(const ServerCredentials& server);
// The server grants control to its own user and root only. Empty when this process holds the
// right, else the line that says whom to run as.
std::string ControlRightRefusal(const ServerCredentials& server);

}  // namespace Qel::Tool
