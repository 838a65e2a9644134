// The network of every test program: a network namespace of its own with only a loopback
// interface, entered as the program starts (before its static initialisers), so that nothing a test
// listens on, on 127.0.0.1 or [::1], can be taken by a test program running beside it, and nothing
// of theirs by it. A local backend keeps its ports across a restart (DataFolder.h): another
// program's backend, started while this one was stopped, could otherwise draw the same port from the
// same candidates and the restart would find it taken.
//
// Programs a test starts (a peer, the local-backend program, Xvfb, the test program itself again)
// inherit the namespace and reach the test's listeners as before; a test program started by a test
// stays in its parent's network (the variable below tells it), unless the test leaves the variable
// out of its environment. Where the machine gives no namespace (without CAP_SYS_ADMIN, nor user
// namespaces to make one with), or one it cannot use (a user namespace that cannot map the user, as
// where the effective user is not the real one; a loopback interface that does not come up), or
// where the program already runs a thread then, it says so once on stderr and stays on the
// machine's network.
#pragma once

namespace vod::testing {

// Set by a test program for the programs it starts once it has chosen its network.
inline constexpr const char* kNetworkOfTestVariable = "VOD_TEST_NETWORK_OF";

enum class TestNetwork {
  OwnNamespace,   // this program made one
  Inherited,      // started by a test program, it stays in that program's network
  MachineNetwork, // the machine gives none it can use, or the program ran a thread before
};

// Enters the namespace (once; later calls answer as the first): done as the program starts, while it
// runs one thread (a user namespace can only be made by a single-threaded process, and a network
// namespace entered later would be the calling thread's alone); later calls tell which it is.
TestNetwork enterNetworkOfItsOwn();

} // namespace vod::testing
