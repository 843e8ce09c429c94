#include "ToolSupport.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace Qel::Tool {

std::optional<int32_t> ParseInt32(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

std::optional<int32_t> ParseIp(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) == 1) {
        return static_cast<int32_t>(ntohl(address.s_addr));
    }
    return ParseInt32(text);
}

std::string FormatIp(int32_t ip) {
    const auto value = static_cast<uint32_t>(ip);
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
           std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

std::optional<PortRange> ParsePortRange(const std::string& text) {
    // A leading minus belongs to the first number, so look for the separator after it.
    const std::size_t dash = text.find('-', 1);
    if (dash == std::string::npos) {
        const auto port = ParseInt32(text);
        return port ? std::optional<PortRange>(PortRange{*port, *port}) : std::nullopt;
    }
    const auto from = ParseInt32(text.substr(0, dash));
    const auto to = ParseInt32(text.substr(dash + 1));
    if (!from || !to || *from > *to) {
        return std::nullopt;
    }
    return PortRange{*from, *to};
}

std::string NotRunningLine(const std::string& tool, const std::string& socketName) {
    return tool + ": the server is not running (nothing listens on abstract socket @" + socketName + ")";
}

int Fail(const std::string& tool, const Status& status, const std::string& socketName) {
    if (status.code == Errc::NotRunning) {
        std::cerr << NotRunningLine(tool, socketName) << "\n";
    } else {
        std::cerr << tool << ": " << status.Describe() << "\n";
    }
    return EXIT_FAILURE_RUNTIME;
}

int Usage(const std::string& tool, const CLI::App& command, const std::string& error) {
    std::cerr << tool << ": " << error << "\n\n" << command.help();
    return EXIT_USAGE;
}

}  // namespace Qel::Tool
