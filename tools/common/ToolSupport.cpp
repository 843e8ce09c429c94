/*
 * Parses tool arguments, sets up CLI11 command lines, and reports errors in one voice. Integers,
 * ips, ports, port ranges and bounded numbers are parsed strictly, returning nullopt or an error
 * text instead of guessing. ParseCommandLine turns CLI11 failures, leftover words and unknown
 * commands into a one-line usage message plus a "Try ... --help" hint, and returns -1 only when
 * the tool should go on. It relies on AddCommonOptions having enabled allow_extras, so that
 * leftovers reach Leftover instead of CLI11's own error. BashCompletion builds a completion script
 * from the same option and subcommand definitions.
 */
#include "ToolSupport.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace Qel::Tool {

namespace {

// True only when the text from `from` on is non-empty and every character passes, so "-" checked
// from 1 fails and a lone minus is no number. The cast keeps high bytes valid input for the ctype
// functions.
bool AllOf(const std::string& text, std::size_t from, int (*accept)(int)) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (!accept(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return from < text.size();
}

// strtoll with the whole text taken and no sign, space or base of its own sneaking in.
std::optional<long long> ParseInteger(const std::string& text, int base) {
    // errno is cleared because strtoll sets it only on failure, so a stale value would reject a
    // good number. strtoll alone would skip leading space, take a sign and read "" as 0, so
    // callers first check the characters with AllOf.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

// %.15g drops trailing zeros, so a bound of 5.0 prints as "5" and 0.25 as "0.25".
std::string Trimmed(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.15g", value);
    return text;
}

// The command as the user typed it: "qel-stat stats".
std::string CommandPath(const CLI::App& command) {
    // Prepends each parent's name in turn, so a subcommand "stats" under "qel-stat" gives
    // "qel-stat stats".
    std::string path = command.get_name();
    for (const CLI::App* parent = command.get_parent(); parent != nullptr; parent = parent->get_parent()) {
        path = parent->get_name() + " " + path;
    }
    return path;
}

// CLI11's own words for the few errors left to it, in the tools' voice.
std::string Describe(const CLI::ParseError& error) {
    // Rewrites two CLI11 messages by searching their text. For ArgumentMismatch, the text before
    // the first colon is the option name, and "At Most " is 8 characters, so the count is the word
    // that follows: "--x: At Most 2 ..." gives "option --x takes at most 2 values". Other messages
    // only lose their capital.
    const std::string kind = error.get_name();
    std::string text = error.what();
    const std::size_t colon = text.find(':');
    if (kind == "ArgumentMismatch" && colon != std::string::npos) {
        const std::string name = text.substr(0, colon);
        const std::size_t most = text.find("At Most ");
        if (most != std::string::npos) {
            const std::string count = text.substr(most + 8, text.find(' ', most + 8) - most - 8);
            return "option " + name + " takes at most " + count + " values";
        }
        if (text.find("required") != std::string::npos) {
            return "option " + name + " needs a value";
        }
    }
    // 12 is the length of " is required"; the size check keeps a name of at least one character.
    if (kind == "RequiredError" && text.size() > 12 && text.ends_with(" is required")) {
        return "option " + text.substr(0, text.size() - 12) + " is required";
    }
    // The first letter is lowered only when the second is not also a capital, so "Could not"
    // becomes "could not" while an acronym such as "IP" stays.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] < 'A' || text[1] > 'Z')) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

// What is left over after parsing: arguments no command takes.
std::string Leftover(const CLI::App& app, const CLI::App*& where) {
    // Parsed subcommands are searched first, so the innermost command holding extras is reported,
    // and `where` is set to it for the usage hint.
    for (const CLI::App* command : app.get_subcommands()) {
        const std::string inner = Leftover(*command, where);
        if (!inner.empty()) {
            return inner;
        }
    }
    const std::vector<std::string> extras = app.remaining();
    if (extras.empty()) {
        return "";
    }
    where = &app;
    const std::string& first = extras.front();
    // A dash word that parses as a number, such as "-5", is an unexpected argument, not an option.
    // The name is cut at '=' so "--foo=3" reports "--foo".
    if (first.size() > 1 && first[0] == '-' && !ParseNumber(first)) {
        return "unknown option '" + first.substr(0, first.find('=')) + "'";
    }
    return "unexpected argument '" + first + "'";
}

bool TakesValue(const CLI::Option& option) {
    // Flags expect at most zero values; anything above zero means the next word is the option's
    // value.
    return option.get_expected_max() > 0;
}

// Levenshtein distance kept in one row: `diagonal` holds the previous row's value at j-1 before it
// is overwritten. "stat" against "stats" gives 1.
std::size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The first word that is neither an option nor an option's value: where a command belongs.
std::optional<std::string> FirstWord(const CLI::App& app, int argc, char** argv) {
    // Only the top-level app's options are looked up. An option written without '=' that takes a
    // value also skips the next word, so in "--ip 5 stats" the word is "stats". After "--" the
    // next word is taken as is.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            return i + 1 < argc ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
        }
        if (word.size() > 1 && word[0] == '-') {
            const std::string name = word.substr(0, word.find('='));
            const CLI::Option* option = app.get_option_no_throw(name);
            if (option != nullptr && TakesValue(*option) && name == word) {
                ++i;  // its value
            }
            continue;
        }
        return word;
    }
    return std::nullopt;
}

std::string UnknownCommand(const CLI::App& app, const std::string& word) {
    std::string message = "unknown command '" + word + "'";
    std::string best;
    // Starting at 3 means only names within two edits are suggested, or names the word begins,
    // which count as 1. The strict comparison keeps the first of equal candidates.
    std::size_t bestDistance = 3;
    for (const CLI::App* command : app.get_subcommands({})) {
        const std::string& name = command->get_name();
        const std::size_t distance = name.starts_with(word) ? 1 : EditDistance(word, name);
        if (distance < bestDistance) {
            best = name;
            bestDistance = distance;
        }
    }
    return best.empty() ? message : message + " (did you mean " + best + "?)";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------------------------

std::optional<int32_t> ParseInt32(const std::string& text) {
    // An optional leading minus, then digits only, so "+5", " 5" and "" fail. The range is checked
    // in long long before narrowing, and an overflow of long long fails through errno.
    const std::size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    if (!AllOf(text, digits, isdigit)) {
        return std::nullopt;
    }
    const auto value = ParseInteger(text, 10);
    if (!value || *value < INT32_MIN || *value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(*value);
}

std::optional<int32_t> ParseIp(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) == 1) {
        return static_cast<int32_t>(ntohl(address.s_addr));
    }
    std::optional<long long> value;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (AllOf(text, 2, isxdigit)) {
            value = ParseInteger(text.substr(2), 16);
        }
    } else if (AllOf(text, !text.empty() && text[0] == '-' ? 1 : 0, isdigit)) {
        value = ParseInteger(text, 10);
    }
    // Negative values are the signed reading of the same 32 bits: -1 is 255.255.255.255.
    if (!value || *value < INT32_MIN || *value > UINT32_MAX) {
        return std::nullopt;
    }
    // Going through uint32_t wraps values above INT32_MAX into negatives: 0xFFFFFFFF becomes -1,
    // matching the signed form.
    return static_cast<int32_t>(static_cast<uint32_t>(*value));
}

std::string FormatIp(int32_t ip) {
    const auto value = static_cast<uint32_t>(ip);
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
           std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

std::string IpError(const std::string& text) {
    return "'" + text + "' is not an ip (write 10.0.0.1, 167772161, -1 or 0x0A000001)";
}

std::optional<int32_t> ParsePort(const std::string& text) {
    const auto value = ParseInt32(text);
    // Both ends are inclusive: 0 and PORT_MAX are valid ports.
    if (!value || *value < 0 || *value > PORT_MAX) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> ParseNumber(const std::string& text) {
    // strtod also takes "inf", "nan" and hexadecimal: none of them is a number of seconds.
    if (text.empty() || text.find_first_not_of("0123456789.-+eE") != std::string::npos) {
        return std::nullopt;
    }
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The character filter still lets through words like "1-2" or "e", which the end check
    // rejects. Overflow such as "1e999" fails through errno.
    if (errno != 0 || *end != '\0' || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::string ParsePortRange(const std::vector<std::string>& words, PortRange& out) {
    // Accepts one word "5-9", two words "5" "9", or one port "5", which gives a range of 5 to 5.
    // The result is an error message, or empty on success.
    std::vector<std::string> ends = words;
    if (words.size() == 1) {
        // A leading minus belongs to the first number (and makes it no port), so look for the
        // separator after it.
        const std::size_t dash = words[0].find('-', 1);
        if (dash != std::string::npos) {
            ends = {words[0].substr(0, dash), words[0].substr(dash + 1)};
        }
    }
    // Three or more words, or none, match no form. "5-" splits into "5" and "", and the empty end
    // then fails ParsePort.
    if (ends.empty() || ends.size() > 2) {
        return "a port range is FROM-TO, FROM TO or one port";
    }
    int32_t ports[2] = {};
    for (std::size_t i = 0; i < ends.size(); ++i) {
        const auto port = ParsePort(ends[i]);
        if (!port) {
            return "'" + ends[i] + "' is not a port (0-" + std::to_string(PORT_MAX) + ")";
        }
        ports[i] = *port;
    }
    // `out` is written before the order check, so after the reversed-range error it holds that
    // range.
    out = PortRange{ports[0], ends.size() == 2 ? ports[1] : ports[0]};
    if (out.to < out.from) {
        return "the port range " + std::to_string(out.from) + "-" + std::to_string(out.to) + " ends before it starts";
    }
    return "";
}

CLI::Validator NumberIn(double min, double max, bool whole) {
    return CLI::Validator(
        [min, max, whole](std::string& text) -> std::string {
            const auto value = ParseNumber(text);
            if (!value) {
                return "'" + text + "' is not a number";
            }
            if (whole && text.find_first_of(".eE") != std::string::npos) {
                return "'" + text + "' is not a whole number";
            }
            if (*value < min || *value > max) {
                return text + " is out of range (" + Trimmed(min) + " to " + Trimmed(max) + ")";
            }
            return "";
        },
        "in [" + Trimmed(min) + " - " + Trimmed(max) + "]");
}

// ---------------------------------------------------------------------------------------------
// The command line
// ---------------------------------------------------------------------------------------------

void AddCommonOptions(CLI::App& app) {
    // The lambda keeps a reference to `app`, so the app must outlive parsing. Throwing
    // CLI::Success sends the completion run through ParseCommandLine's exit path, just like --help
    // and --version.
    app.set_version_flag("--version", app.get_name() + " " + QEL_VERSION, "print the version and exit");
    app.set_help_flag("-h,--help", "print this help and exit");
    // Hidden: the build runs it to write the completion script that the package installs.
    app.add_flag_callback(
           "--bash-completion",
           [&app] {
               std::cout << BashCompletion(app);
               throw CLI::Success();
           },
           "")
        ->group("");
    // Extras are reported by ParseCommandLine, in the tools' own words.
    app.allow_extras();
}

int ParseCommandLine(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        // app.exit prints the help or version for these and returns CLI11's exit code for them.
        return app.exit(e);  // help, version or completion, printed
    } catch (const CLI::ParseError& e) {
        const std::vector<CLI::App*> parsed = app.get_subcommands();
        // The error is reported against the first parsed subcommand, so the hint names "tool
        // command --help" where one was given.
        const CLI::App& command = parsed.empty() ? app : *parsed.front();
        return Usage(app.get_name(), command, Describe(e));
    }
    const CLI::App* where = &app;
    const std::string leftover = Leftover(app, where);
    if (leftover.empty()) {
        return -1;
    }
    const auto word = FirstWord(app, argc, argv);
    // An unknown command is a leftover at the top level when no subcommand matched, the app
    // defines subcommands, and the first leftover is the first non-option word. Otherwise the
    // leftover is reported as an argument or option.
    if (where == &app && app.get_subcommands().empty() && app.get_subcommands({}).size() > 0 && word &&
        app.remaining().front() == *word) {
        return Usage(app.get_name(), app, UnknownCommand(app, *word));
    }
    // An option the command does not know falls through to the tool: point at the command.
    if (where == &app && !app.get_subcommands().empty()) {
        where = app.get_subcommands().front();
    }
    return Usage(app.get_name(), *where, leftover);
}

std::string BashCompletion(const CLI::App& app) {
    // Dashes become underscores: "qel-stat" gives the function "_qel_stat".
    std::string function = "_" + app.get_name();
    for (char& c : function) {
        if (c == '-') {
            c = '_';
        }
    }
    // Options that take a value: FILE values complete as file names, the others as nothing.
    std::string fileOptions;
    std::string valueOptions;
    // Adds every long name not already in `list`, skipping hidden options (empty group). Options
    // that take values are recorded once each as "|--name|" in the file or value list, chosen by
    // their type name.
    const auto words = [&](const CLI::App& command, std::string list) {
        for (const CLI::Option* option : command.get_options()) {
            if (option->get_group().empty()) {
                continue;
            }
            for (const std::string& name : option->get_lnames()) {
                if ((" " + list + " ").find(" --" + name + " ") != std::string::npos) {
                    continue;
                }
                list += " --" + name;
                std::string& takers = option->get_type_name() == "FILE" ? fileOptions : valueOptions;
                if (TakesValue(*option) && takers.find("|--" + name + "|") == std::string::npos) {
                    takers += "|--" + name + "|";
                }
            }
        }
        return list;
    };
    std::string commands;
    std::string pattern;
    std::string cases;
    const std::string top = words(app, "");
    for (const CLI::App* command : app.get_subcommands({})) {
        commands += " " + command->get_name();
        pattern += "|" + command->get_name();
        // Each command's words start from the top-level options, so global options still complete
        // after a command.
        std::string list = words(*command, top);
        // After "help", the other command names are offered instead of options.
        if (command->get_name() == "help") {
            list = "";
            for (const CLI::App* other : app.get_subcommands({})) {
                list += " " + other->get_name();
            }
        }
        cases += "        " + command->get_name() + ") words=\"" + list.substr(1) + "\" ;;\n";
    }
    const std::string none = top + commands;
    std::string script = "# bash completion for " + app.get_name() + ", generated from its command-line definition\n";
    script += function + "() {\n";
    script += "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command= words i\n";
    if (!commands.empty()) {
        // The generated loop takes the first earlier word that names a command; with none, the `*`
        // case offers the top options and all commands.
        script += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
        script += "        case ${COMP_WORDS[i]} in\n";
        script += "            " + pattern.substr(1) + ") command=${COMP_WORDS[i]}; break ;;\n";
        script += "        esac\n";
        script += "    done\n";
    }
    const auto alternatives = [](std::string list) {
        // Joins "|--a||--b|" into "|--a|--b|", then strips the outer bars to give the case pattern
        // "--a|--b".
        for (std::size_t at = list.find("||"); at != std::string::npos; at = list.find("||")) {
            list.erase(at, 1);
        }
        return list.substr(1, list.size() - 2);
    };
    if (!fileOptions.empty()) {
        // After an option taking a FILE, file names are offered; after any other value-taking
        // option, nothing is offered.
        script += "    case $prev in " + alternatives(fileOptions) + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;; esac\n";
    }
    if (!valueOptions.empty()) {
        script += "    case $prev in " + alternatives(valueOptions) + ") return ;; esac\n";
    }
    script += "    case $command in\n";
    script += cases;
    script += "        *) words=\"" + none.substr(1) + "\" ;;\n";
    script += "    esac\n";
    script += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
    script += "}\n";
    script += "complete -F " + function + " " + app.get_name() + "\n";
    return script;
}

// ---------------------------------------------------------------------------------------------
// Reporting
// ---------------------------------------------------------------------------------------------

std::string NotRunningLine(const std::string& tool, const std::string& socketName) {
    return tool + ": the server is not running (nothing listens on abstract socket @" + socketName + ")";
}

// NotRunning gets its own line naming the abstract socket; every other failure prints its own
// description. Both return EXIT_FAILURE_RUNTIME.
int Fail(const std::string& tool, const Status& status, const std::string& socketName) {
    if (status.code == Errc::NotRunning) {
        std::cerr << NotRunningLine(tool, socketName) << "\n";
    } else {
        std::cerr << tool << ": " << status.Describe() << "\n";
    }
    return EXIT_FAILURE_RUNTIME;
}

int Usage(const std::string& tool, const CLI::App& command, const std::string& error) {
    std::cerr << tool << ": " << error << "\nTry '" << CommandPath(command) << " --help' for more information.\n";
    return EXIT_USAGE;
}

bool Output::Write(const std::string& text) {
    // write may take only part of the text, so the loop resumes at `done`. An interrupted write is
    // retried. A zero write is stored as EIO so the loop cannot spin, and the cause is kept in
    // `error` for the caller.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            error = wrote < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

void EndByBrokenPipe() {
    // The default action is restored and the signal unblocked, so raise ends the process by
    // SIGPIPE. A shell then sees the same status as for a pipe closed early, such as output piped
    // into head.
    signal(SIGPIPE, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGPIPE);
    _exit(128 + SIGPIPE);  // not reached: the signal ends the process
}

std::string UserName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // The reentrant lookup uses the local buffer. An unknown uid or an entry too big for the
    // buffer gives "uid N".
    if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return "uid " + std::to_string(uid);
}

std::string ControlUsers(const ServerCredentials& server) {
    if (server.uid == 0) {
        return "root";
    }
    const std::string owner = UserName(server.uid);
    // When the lookup failed, the owner already reads "uid N", so the uid is not repeated.
    return "root or " + (owner.starts_with("uid ") ? owner : owner + " (uid " + std::to_string(server.uid) + ")");
}

std::string ControlRightRefusal(const ServerCredentials& server) {
    const uid_t self = geteuid();
    // Empty means control is allowed: the effective user is root or the server's own uid.
    if (self == 0 || self == server.uid) {
        return "";
    }
    return "the server grants control to its own user and root only: run as " + ControlUsers(server) + ", not as " +
           UserName(self);
}

}  // namespace Qel::Tool
