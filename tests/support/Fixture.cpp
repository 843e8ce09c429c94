/*
 * Runs each server test against a live SocketControlServer whose standard output is captured.
 * SetUp counts descriptors before opening anything, and TearDown checks the count after everything
 * is released. Peer learns the server's descriptor for a new connection from the server's connect
 * log line, and Leave waits for the matching disconnect line. ServerProbe::RequestSync runs one
 * synchronous request for a client while holding the server's lock.
 */
#include "Fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>

namespace Qel::Test {

int CountOpenFds() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    // opendir holds one descriptor of its own while listing, so it is left out of the count; the
    // "." and ".." entries are already skipped above.
    return count - 1;  // the directory's own descriptor
}

std::string UniqueName() {
    static std::atomic<int> counter{0};
    // Joining the process id with a per-process counter keeps names apart both across tests in one
    // run and across test processes running side by side.
    return "qel.test." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

Message RawRecord(uint32_t cmd, uint32_t type, uint8_t fill) {
    Message msg;
    // Every byte, padding included, gets fill, so a record's unset fields hold a known value.
    std::memset(&msg, fill, sizeof(msg));
    msg.cmd = cmd;
    msg.type = type;
    return msg;
}

void ServerTest::SetUp() {
    // The count is taken first, so the capture pipe and the server's descriptors are inside what
    // TearDown expects to see closed again.
    fdsBefore = CountOpenFds();
    name = UniqueName();
    capture = std::make_unique<StdoutCapture>();
    server = std::make_unique<SocketControlServer>();
    ASSERT_EQ(server->Init(name), 0);
}

void ServerTest::TearDown() {
    if (server) {
        server->DeInit();
    }
    // The text is copied before capture is reset, because resetting it deletes the log.
    const std::string text = capture ? Log().Text() : std::string();
    server.reset();
    capture.reset();
    if (HasFailure()) {
        std::cerr << "--- server log ---\n" << text << "------------------\n";
    }
    EXPECT_EQ(CountOpenFds(), fdsBefore) << "a descriptor was left open";
}

Connection ServerTest::Peer(int* serverFd) {
    // Only lines logged after this point are searched, so an earlier peer's connect line cannot be
    // taken for this one.
    const std::size_t from = Log().Size();
    Connection peer;
    const Status status = peer.Connect(name);
    EXPECT_TRUE(status) << status.Describe();
    const std::string line = Log().WaitForPrefix("New client connected ", from);
    EXPECT_FALSE(line.empty());
    if (serverFd != nullptr && !line.empty()) {
        *serverFd = std::stoi(line.substr(21));
    }
    return peer;
}

Connection ServerTest::Phone(int32_t ip, int32_t port, int* serverFd) {
    Connection phone = Peer(serverFd);
    EXPECT_TRUE(phone.Announce(ip, port));
    EXPECT_TRUE(phone.Barrier());
    return phone;
}

Connection ServerTest::Control(int* serverFd) {
    Connection control = Peer(serverFd);
    EXPECT_TRUE(control.Announce(CONTROL_MAGIC1, CONTROL_MAGIC2));
    EXPECT_TRUE(control.Barrier());
    return control;
}

void ServerTest::Leave(Connection& peer, int serverFd) {
    const std::string line = "Client disconnected " + std::to_string(serverFd);
    SyncLog();
    // Descriptor numbers are reused, so the same line may already appear from an earlier
    // connection. SyncLog makes the count include all of them, and the wait then asks for one
    // more.
    const int before = Log().Count(line);
    peer.Close();
    EXPECT_TRUE(Log().WaitForLine(line, before + 1));
}

}  // namespace Qel::Test

namespace Qel {

bool ServerProbe::RequestSync(SocketControlServer& server, int fd, const Message& request, Message* response) {
    std::unique_lock<std::mutex> lock(server.mutex);
    const auto it = server.clients.find(fd);
    if (it == server.clients.end()) {
        return false;
    }
    ClientInfo& info = it->second;
    info.requestMsg = request;
    const bool ok = server.DoRequestSync(fd, info, lock);
    // On success DoRequestSync leaves the answer in requestMsg, in place of the request.
    if (ok && response != nullptr) {
        *response = info.requestMsg;
    }
    return ok;
}

}  // namespace Qel
