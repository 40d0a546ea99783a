/*
 * Moves the calling thread into a new network namespace, together with any extra namespaces the
 * flags ask for, and then brings that namespace's loopback up by reading lo's flags through a
 * datagram socket and setting them again with IFF_UP added. If the namespace cannot be made, the
 * test is skipped, or it fails when CI is "true". If lo cannot be raised, the test fails.
 */
#include "support/private_network.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace cfgsnap::testing {

void enterPrivateNetwork(int extraFlags) {
  if (::unshare(CLONE_NEWNET | extraFlags) != 0) {
    const std::string why = std::string("cannot make ") +
                            (extraFlags == 0 ? "a network namespace" : "namespaces") + " (" +
                            std::strerror(errno) + "); this test needs root or CAP_SYS_ADMIN";
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << why << ", and CI must run it";
    GTEST_SKIP() << why;
  }
  // A new namespace has only lo, and it is down.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  // errno is saved before close(), which may change it, so that the message names the ioctl's
  // failure.
  const int error = errno;
  ::close(fd);
  ASSERT_TRUE(up) << "cannot bring lo up: " << std::strerror(error);
}

}  // namespace cfgsnap::testing
