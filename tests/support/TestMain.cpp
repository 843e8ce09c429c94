// Every test process runs in a network namespace of its own where it can: abstract socket
// names belong to a namespace, so the servers that the tests start under the real name never
// meet each other or a server of the machine's.
#include <gtest/gtest.h>
#include <sched.h>

#include <csignal>

#include "Fixture.h"

namespace Qel::Test {
bool privateNamespace = false;
}

int main(int argc, char** argv) {
    // A test peer that writes to a closed connection must see EPIPE, not die of the signal.
    std::signal(SIGPIPE, SIG_IGN);
    Qel::Test::privateNamespace = unshare(CLONE_NEWNET) == 0;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
