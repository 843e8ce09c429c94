#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "Fixture.h"

namespace Qel::Test {
namespace {

// Writes a value at a byte offset of args, independently of the client library's encoders.
template <typename T>
void Put(Message& msg, std::size_t offset, T value) {
    std::memcpy(msg.args + offset, &value, sizeof(value));
}

// Each command reaches its handler with the arguments at their byte offsets: the last
// parameter first in args.
TEST_F(ServerTest, ArgumentsAreReadAtTheirOffsets) {
    Connection control = Control();
    Connection phone = Peer();
    struct Case {
        const char* name;
        Connection* sender;
        std::function<void(Message&)> fill;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"connect: port before ip", &phone,
         [](Message& m) {
             m.cmd = CMD_CLIENT_CONNECT;
             Put<int32_t>(m, 0, 7);
             Put<int32_t>(m, 4, 3);
         },
         {"New client connect ip[3] port[7]"}},
        {"control: port to, port from, ip, kind", &control,
         [](Message& m) {
             m.cmd = CMD_CLIENT_CONTROL;
             Put<int32_t>(m, 0, 102);
             Put<int32_t>(m, 4, 100);
             Put<int32_t>(m, 8, 55);
             Put<int32_t>(m, 12, CONTROL_START);
         },
         {"Call start phone, ip:55, port:100", "Call start phone, ip:55, port:101",
          "Call start phone, ip:55, port:102"}},
        {"control: negative values keep their sign", &control,
         [](Message& m) {
             m.cmd = CMD_CLIENT_CONTROL;
             Put<int32_t>(m, 0, -4);
             Put<int32_t>(m, 4, -5);
             Put<int32_t>(m, 8, -9);
             Put<int32_t>(m, 12, CONTROL_START);
         },
         {"Call start phone, ip:-9, port:-5", "Call start phone, ip:-9, port:-4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Message sent = RawRecord(0, MSG_REQUEST_SYNC, 0xC3);  // bytes past the arguments are noise
        c.fill(sent);
        SyncLog();
        const std::size_t before = Log().Size();
        Message got = sent;
        ASSERT_TRUE(c.sender->Request(got));
        Message expected = sent;
        expected.type = MSG_RESPONSE;
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof(got)), 0) << "the response is the request, retyped";
        SyncLog();
        const std::vector<std::string> lines = Log().Lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()), c.lines);
    }
}

TEST_F(ServerTest, ReportIsReadAsSixtyFourAndTwoThirtyTwoBitValues) {
    Connection control = Control();
    Connection phone = Phone(21, 22);
    Message report = RawRecord(CMD_REPORT_STATS, MSG_REQUEST_ASYNC, 0xC3);
    Put<uint64_t>(report, 8, 0x0000000A'0000000BULL);
    Put<uint32_t>(report, 4, 20);
    Put<uint32_t>(report, 0, 30);
    ASSERT_TRUE(phone.Send(report));
    ASSERT_TRUE(phone.Barrier());

    Message request = RawRecord(CMD_GET_STATS, MSG_REQUEST_SYNC, 0xC3);
    Put<int32_t>(request, 0, 21);
    Message got = request;
    ASSERT_TRUE(control.Request(got));
    // The result fills bytes 0..19 of ret; the rest of ret and all of args stay as sent.
    const uint8_t result[20] = {21, 0, 0, 0, 22, 0, 0, 0, 0x0B, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(got.ret, result, sizeof(result)), 0);
    EXPECT_EQ(std::memcmp(got.ret + 20, request.ret + 20, MAX_RET_LEN - 20), 0);
    EXPECT_EQ(std::memcmp(got.args, request.args, MAX_ARGS_LEN), 0);
}

// The two control commands are granted exactly while the connection's record holds the control
// identity; anything else is refused before its arguments are read, with one line.
TEST_F(ServerTest, ControlCommandsFollowTheCurrentAnnouncement) {
    Connection client = Peer();
    struct Step {
        const char* name;
        int32_t ip;
        int32_t port;
        bool granted;
    };
    const Step steps[] = {
        {"not announced", 0, 0, false},
        {"phone", 5, 7, false},
        {"half of the identity", CONTROL_MAGIC1, 7, false},
        {"control identity", CONTROL_MAGIC1, CONTROL_MAGIC2, true},
        {"phone again", 5, 8, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.ip != 0 || s.port != 0) {
            ASSERT_TRUE(client.Announce(s.ip, s.port));
        }
        for (const uint32_t cmd : {CMD_GET_STATS, CMD_CLIENT_CONTROL}) {
            SyncLog();
            const int refusals = Log().Count("Recv cmd call from bad client");
            Message sent = cmd == CMD_GET_STATS ? GetStatsMessage(99) : ControlMessage(CONTROL_START, 1, 1, 1);
            std::memset(sent.ret, 0x77, MAX_RET_LEN);
            Message got = sent;
            ASSERT_TRUE(client.Request(got));
            SyncLog();
            EXPECT_EQ(Log().Count("Recv cmd call from bad client"), refusals + (s.granted ? 0 : 1));
            if (cmd == CMD_GET_STATS) {
                // Granted, the empty result of an unknown ip overwrites the start of ret.
                EXPECT_EQ(got.ret[0] == 0x77, !s.granted);
            }
        }
    }
    EXPECT_EQ(Log().Count("Command client connect"), 1);
}

}  // namespace
}  // namespace Qel::Test
