#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Fixture.h"
#include "LogInfo.h"
#include "logging.h"

namespace Qel::Test {
namespace {

// Everything that reached standard output while action ran, byte for byte.
std::string Printed(const std::function<void()>& action) {
    StdoutCapture capture;
    action();
    capture.Finish();
    return capture.Log().Raw();
}

TEST(Log, PrintsAtAndAboveTheThreshold) {
    struct Case {
        const char* name;
        int level;
        bool printed;
    };
    const Case cases[] = {{"below threshold", 3, false}, {"information", 4, true}, {"warning", 5, true},
                          {"error", 6, true},            {"higher", 9, true},      {"negative", -1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Printed([&] { QelLogPrint(c.level, "Native", "x"); }), c.printed ? "x\n" : "");
    }
}

TEST(Log, PrintsTheMessageAlone) {
    EXPECT_EQ(Printed([] { QelLogPrint(6, "Native", "New client connected %d", 7); }), "New client connected 7\n");
    EXPECT_EQ(Printed([] { QelLogPrint(4, nullptr, "null tag %s", "ok"); }), "null tag ok\n");
}

TEST(Log, PrintsNothingForNullOrEmptyMessages) {
    EXPECT_EQ(Printed([] { QelLogPrint(6, "Native", nullptr); }), "");
    EXPECT_EQ(Printed([] { QelLogPrint(6, "Native", "%s", ""); }), "");
}

TEST(Log, CutsLongMessagesAfter511Characters) {
    const std::string message(600, 'a');
    EXPECT_EQ(Printed([&] { QelLogPrint(4, "Native", "%s", message.c_str()); }), std::string(511, 'a') + "\n");
}

// Standard output redirected to a pipe is fully buffered by the C library: a line must reach
// the pipe when it is logged, not when the buffer fills or the process exits (it never exits;
// it is killed). The pipe is read while the process is still inside the test.
TEST(Log, EachLineReachesAPipeAtOnce) {
    StdoutCapture capture;
    ASSERT_EQ(setvbuf(stdout, nullptr, _IOFBF, 1 << 16), 0);
    QelLogPrint(4, "Native", "first");
    EXPECT_TRUE(capture.Log().WaitForLine("first"));
    QelLogPrint(4, "Native", "second");
    EXPECT_TRUE(capture.Log().WaitForLine("second"));
}

TEST(LogInfo, LevelTable) {
    const LogInfo& info = LogInfo::GetInstance();
    EXPECT_EQ(info.GetLogLevel(), 4);
    const std::pair<int, int> cases[] = {{0, 0}, {3, 7}, {4, 6}, {5, 4}, {6, 3}, {7, 2}, {8, 0}, {9, 0}, {-1, 0}};
    for (const auto& [level, value] : cases) {
        EXPECT_EQ(info.GetLogLevel(level), value) << "level " << level;
    }
}

std::string lastCallback;
void RecordCallback(int level, const char* tag, const char* message) {
    lastCallback = std::to_string(level) + "|" + tag + "|" + message;
}

TEST(LogInfo, CallbackIsStoredAndCalled) {
    LogInfo& info = LogInfo::GetInstance();
    EXPECT_TRUE(info.IsCallBackNull());
    info.Callback(4, "Native", "ignored");  // no callback: nothing happens
    info.SetCallBack(RecordCallback);
    EXPECT_FALSE(info.IsCallBackNull());
    info.Callback(5, "Native", "hello");
    EXPECT_EQ(lastCallback, "5|Native|hello");
    info.SetCallBack(nullptr);
    EXPECT_TRUE(info.IsCallBackNull());
}

}  // namespace
}  // namespace Qel::Test
