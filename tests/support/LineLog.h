// Collects the lines that a descriptor carries, on a thread of its own, and lets a test wait
// for a line with a deadline instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Qel::Test {

inline constexpr std::chrono::seconds WAIT_LIMIT{15};  // generous: the machine may be slow

class LineLog {
public:
    // Takes ownership of fd and reads it until its end.
    explicit LineLog(int fd);
    ~LineLog();
    LineLog(const LineLog&) = delete;
    LineLog& operator=(const LineLog&) = delete;

    // Waits until the reader has met the end of its descriptor.
    void Finish();

    std::vector<std::string> Lines() const;
    std::string Text() const;
    // Every byte read, exactly as it came.
    std::string Raw() const;
    int Count(const std::string& line) const;
    // True once at least count lines equal line; false at the deadline.
    bool WaitForLine(const std::string& line, int count = 1, std::chrono::milliseconds limit = WAIT_LIMIT);
    // The first line that starts with prefix, from line index `from` on; empty at the deadline.
    std::string WaitForPrefix(const std::string& prefix, std::size_t from = 0,
                              std::chrono::milliseconds limit = WAIT_LIMIT);
    std::size_t Size() const;
    // Waits until done(lines) holds; false at the deadline.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds limit = WAIT_LIMIT);
    // Waits until a marker line (one that starts with MARKER) with this text has been read.
    // Markers are not kept among the lines.
    bool WaitForMarker(const std::string& marker);

    static constexpr char MARKER = '\x01';

private:
    bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    void Run();

    int fd;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::string partial;
    std::string raw;
    std::string lastMarker;
    bool ended = false;
    std::thread reader;
};

// Sends the process's own standard output into a LineLog while it lives.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    LineLog& Log() { return *log; }
    // Gives standard output back and waits for the last byte written before; the log stays.
    void Finish();
    // Waits until every line written to standard output before the call is in the log.
    void Sync();

private:
    int saved = -1;
    LineLog* log = nullptr;
};

}  // namespace Qel::Test
