// What the client side takes from outside: the server's byte stream, put together into records
// by the client library's RecordReader, and the tools' arguments (ips in every form they take,
// ports and port ranges, plain numbers).
//
// Input: the first byte picks what the rest is. Even: a stream from the server, as pieces,
// each a length byte and that many bytes, read by the reader after each piece; a length of
// zero ends the stream. Odd: one argument as a user would type it (its first four bytes are
// also taken as a number, for the round trips from a value).
//
// What is checked, besides the sanitizers: the reader hands out exactly the stream's
// consecutive 200-byte records, says that more is to come while the stream is open, and at its
// end tells a clean end from one in the middle of a record; every value the parsers accept
// survives its way back through its own canonical text, a formatted ip is a dotted quad, and
// ports and ranges stay within the ports, a range never ending before it starts.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "QelClient.h"
#include "ToolSupport.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// ---------------------------------------------------------------------------------------------
// The tools' parsing, called from here alone: the checks below see only what it accepts and
// what it gives back.
// ---------------------------------------------------------------------------------------------

using Qel::Tool::FormatIp;
using Qel::Tool::ParseInt32;
using Qel::Tool::ParseIp;
using Qel::Tool::ParsePort;
using Qel::Tool::PORT_MAX;

// A range as the user writes it: "FROM-TO", "FROM TO" (two words) or one port.
std::optional<Qel::Tool::PortRange> ParseRange(const std::vector<std::string>& words) {
    Qel::Tool::PortRange range{};
    if (!Qel::Tool::ParsePortRange(words, range).empty()) {
        return std::nullopt;
    }
    return range;
}

// ---------------------------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------------------------

bool IsDottedQuad(const std::string& text) {
    int fields = 0;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t dot = text.find('.', at);
        const std::string field = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (field.empty() || field.size() > 3 || field.find_first_not_of("0123456789") != std::string::npos ||
            (field.size() > 1 && field[0] == '0') || std::stoi(field) > 255) {
            return false;
        }
        ++fields;
        if (dot == std::string::npos) {
            break;
        }
        at = dot + 1;
    }
    return fields == 4;
}

void CheckIpValue(int32_t ip) {
    const std::string text = FormatIp(ip);
    if (!IsDottedQuad(text)) {
        Broken("a formatted ip that is not a dotted quad");
    }
    const auto back = ParseIp(text);
    if (!back || *back != ip) {
        Broken("an ip that does not survive its dotted form");
    }
}

void CheckNumberValue(int32_t value) {
    const auto back = ParseInt32(std::to_string(value));
    if (!back || *back != value) {
        Broken("a number that does not survive its decimal form");
    }
    // Every number is an ip too, the same 32 bits.
    const auto ip = ParseIp(std::to_string(value));
    if (!ip || *ip != value) {
        Broken("a number that reads as another ip");
    }
}

void CheckArgument(const std::string& text) {
    if (const auto ip = ParseIp(text)) {
        CheckIpValue(*ip);
    }
    if (const auto value = ParseInt32(text)) {
        CheckNumberValue(*value);
        const auto ip = ParseIp(text);
        if (!ip || *ip != *value) {
            Broken("a number that is no ip, or another one");
        }
    }
    std::vector<std::string> words{text};
    const std::size_t space = text.find(' ');
    if (space != std::string::npos) {
        words = {text.substr(0, space), text.substr(space + 1)};
    }
    if (const auto port = ParsePort(text)) {
        if (*port < 0 || *port > PORT_MAX || ParseInt32(text) != port) {
            Broken("a port out of range, or another number than it reads as");
        }
    }
    if (const auto range = ParseRange(words)) {
        if (range->to < range->from) {
            Broken("a range that ends before it starts");
        }
        if (range->from < 0 || range->to > PORT_MAX) {
            Broken("a range beyond the ports");
        }
        const auto back = ParseRange({std::to_string(range->from) + "-" + std::to_string(range->to)});
        if (!back || back->from != range->from || back->to != range->to) {
            Broken("a range that does not survive its FROM-TO form");
        }
        if (range->from == range->to) {
            const auto single = ParseRange({std::to_string(range->from)});
            if (!single || single->from != range->from || single->to != range->to) {
                Broken("a one-port range that does not survive as its port");
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Records from the server's stream
// ---------------------------------------------------------------------------------------------

// The connection the reader reads from, kept across inputs until an input ends its stream.
int server = -1;  // the server's end, written by the harness
int client = -1;  // the reader's end

void Connect() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
        Broken("socketpair");
    }
    server = ends[0];
    client = ends[1];
}

void CheckStream(const uint8_t* data, std::size_t size) {
    if (server < 0) {
        Connect();
    }
    Qel::RecordReader reader;
    std::vector<uint8_t> stream;  // every byte sent so far
    std::size_t handedOut = 0;    // of them, the bytes of records the reader has handed out
    // Takes in what the socket holds: records, each exactly the next of the stream.
    auto readAll = [&](bool ended) {
        for (;;) {
            Message msg;
            bool complete = false;
            const Qel::Status status = reader.ReadSome(client, msg, complete);
            if (complete) {
                if (!status.Ok() || stream.size() - handedOut < sizeof(Message) ||
                    std::memcmp(&msg, stream.data() + handedOut, sizeof(Message)) != 0) {
                    Broken("a record other than the next one of the stream");
                }
                handedOut += sizeof(Message);
                continue;
            }
            const bool partial = stream.size() != handedOut;
            if (partial != !reader.Empty()) {
                Broken("the reader holds other than the rest of the stream");
            }
            if (!ended && !status.Ok()) {
                Broken("an open stream reported ended");
            }
            if (ended && status.code != (partial ? Qel::Errc::ShortRead : Qel::Errc::ConnectionLost)) {
                Broken("an end of the stream reported wrong");
            }
            return;
        }
    };
    std::size_t at = 0;
    while (at < size) {
        const std::size_t length = data[at++];
        if (length == 0) {
            close(server);
            readAll(true);
            close(client);
            server = client = -1;
            return;
        }
        const std::size_t take = std::min(length, size - at);
        if (send(server, data + at, take, MSG_NOSIGNAL) != static_cast<ssize_t>(take)) {
            Broken("send");
        }
        stream.insert(stream.end(), data + at, data + at + take);
        at += take;
        readAll(false);
    }
    // The next input begins on a record's boundary: the stream goes on where this one left it.
    if (stream.size() != handedOut) {
        close(server);
        close(client);
        server = client = -1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    if ((data[0] & 1) == 0) {
        CheckStream(data + 1, size - 1);
        return 0;
    }
    // An argument comes from the command line: it ends at its first zero byte.
    const std::string text(reinterpret_cast<const char*>(data + 1), strnlen(reinterpret_cast<const char*>(data + 1), size - 1));
    CheckArgument(text);
    if (size >= 5) {
        int32_t value;
        std::memcpy(&value, data + 1, sizeof(value));
        CheckIpValue(value);
        CheckNumberValue(value);
    }
    return 0;
}
