// private_network.h: enterPrivateNetwork, which moves the calling thread
// (and the programs and threads it starts afterwards) into a network
// namespace of its own with its loopback interface up, so that a test may
// listen on any port of any loopback address, port 161 included, without
// reaching the host's. Linux only.
//
// `extraFlags` adds further namespaces to make at the same time (such as
// CLONE_NEWNS). Without the right to make them the test is skipped, and
// fails under CI=true, where every test must run; a namespace that is made
// but whose loopback cannot be brought up fails the test. It reports
// through GoogleTest, so call it as
//
//   ASSERT_NO_FATAL_FAILURE(testing::enterPrivateNetwork());
//   if (IsSkipped()) return;
#pragma once

namespace cfgsnap::testing {

void enterPrivateNetwork(int extraFlags = 0);

}  // namespace cfgsnap::testing
