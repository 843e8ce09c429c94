/*
 * Reads a descriptor on a reader thread started by the constructor. Under the mutex it splits the
 * bytes into lines and wakes waiters through the condition variable. Each wait re-checks a
 * predicate over those lines under the same lock until it holds, the input ends, or the deadline
 * passes. StdoutCapture points standard output at a pipe whose read end a LineLog owns. Sync
 * writes a marker line and waits for it to come back, and Finish restores standard output so that
 * the reader reaches the end of its input.
 */
#include "LineLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace Qel::Test {

// fd is declared before reader and reader last, so every member exists before Run starts on the
// new thread.
LineLog::LineLog(int owned) : fd(owned), reader([this] { Run(); }) {}

LineLog::~LineLog() {
    if (reader.joinable()) {
        // The join returns only once Run has reached the end of its input, so the write end must
        // already be closed, as StdoutCapture::Finish or a child's exit does.
        reader.join();
    }
    close(fd);
}

void LineLog::Finish() {
    if (reader.joinable()) {
        reader.join();
    }
}

void LineLog::Run() {
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        std::lock_guard<std::mutex> guard(mutex);
        // End of input or a read error: an unterminated last line is still kept, and ended wakes
        // every waiter for good.
        if (got <= 0) {
            if (!partial.empty()) {
                lines.push_back(partial);
            }
            ended = true;
            changed.notify_all();
            return;
        }
        // A line may span reads. After "a\nb" and then "c\n", lines holds "a" and "bc". raw keeps
        // marker bytes too.
        partial.append(buffer, static_cast<std::size_t>(got));
        raw.append(buffer, static_cast<std::size_t>(got));
        std::size_t newline;
        while ((newline = partial.find('\n')) != std::string::npos) {
            std::string line = partial.substr(0, newline);
            partial.erase(0, newline + 1);
            if (!line.empty() && line[0] == MARKER) {
                lastMarker = line.substr(1);
            } else {
                lines.push_back(std::move(line));
            }
        }
        changed.notify_all();
    }
}

std::vector<std::string> LineLog::Lines() const {
    std::lock_guard<std::mutex> guard(mutex);
    return lines;
}

std::string LineLog::Text() const {
    std::string text;
    for (const std::string& line : Lines()) {
        text += line + "\n";
    }
    return text;
}

std::string LineLog::Raw() const {
    std::lock_guard<std::mutex> guard(mutex);
    return raw;
}

std::size_t LineLog::Size() const {
    std::lock_guard<std::mutex> guard(mutex);
    return lines.size();
}

int LineLog::Count(const std::string& line) const {
    std::lock_guard<std::mutex> guard(mutex);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

bool LineLog::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    // Predicates run with the mutex held, which is why they may read lines directly. When the
    // input ends first the wait stops at once, and the final done() makes it report false unless
    // the condition really holds.
    return changed.wait_for(lock, limit, [&] { return done() || ended; }) && done();
}

bool LineLog::WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                      std::chrono::milliseconds limit) {
    return WaitUntil([&] { return done(lines); }, limit);
}

bool LineLog::WaitForLine(const std::string& line, int count, std::chrono::milliseconds limit) {
    return WaitUntil([&] { return std::count(lines.begin(), lines.end(), line) >= count; }, limit);
}

bool LineLog::WaitForMarker(const std::string& marker) {
    return WaitUntil([&] { return lastMarker == marker; }, WAIT_LIMIT);
}

std::string LineLog::WaitForPrefix(const std::string& prefix, std::size_t from, std::chrono::milliseconds limit) {
    std::string found;
    WaitUntil(
        [&] {
            for (std::size_t i = from; i < lines.size(); ++i) {
                // rfind with position 0 matches only at the start, a prefix test. found stays
                // empty if the deadline passes or the input ends first.
                if (lines[i].rfind(prefix, 0) == 0) {
                    found = lines[i];
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

StdoutCapture::StdoutCapture() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::abort();
    }
    // Flushing first sends bytes still buffered by stdio to the old output instead of into the
    // pipe.
    std::fflush(stdout);
    saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    dup2(ends[1], STDOUT_FILENO);
    // Closing this leaves descriptor 1 as the pipe's only write end, so restoring descriptor 1 in
    // Finish ends the reader.
    close(ends[1]);
    log = new LineLog(ends[0]);
}

void StdoutCapture::Finish() {
    // saved is set to -1 on the first call, so the destructor's second call does nothing.
    if (saved < 0) {
        return;
    }
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);  // drops the last write end: the reader meets the end
    close(saved);
    saved = -1;
    log->Finish();
}

void StdoutCapture::Sync() {
    static std::atomic<int> counter{0};
    // A fresh marker each call keeps an earlier marker from satisfying this wait.
    const std::string marker = "sync " + std::to_string(counter++);
    // Holding the stream lock keeps other threads' stdio output from landing inside the marker
    // line.
    flockfile(stdout);
    std::printf("%c%s\n", LineLog::MARKER, marker.c_str());
    std::fflush(stdout);
    funlockfile(stdout);
    log->WaitForMarker(marker);
}

StdoutCapture::~StdoutCapture() {
    Finish();
    delete log;
}

}  // namespace Qel::Test
