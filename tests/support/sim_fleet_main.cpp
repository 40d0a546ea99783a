// sim_fleet_main.cpp: cfgsnap_sim_fleet, the simulated fleet of sim_fleet.h
// as a program of its own, for tests and benchmarks of the real
// cfgsnap-fleet binary.
//
//   cfgsnap_sim_fleet [--port P] [--upload-port P] [--inventory FILE]
//                     [--expected DIR] [--community TEXT]
//                     [--count N --first A SCRIPT]... [ADDRESS=SCRIPT...]
//
//   --port P       UDP port of every switch (default 0: the system chooses)
//   --upload-port P
//                  the TFTP server's port that uploads go to (default 69)
//   --count N --first A SCRIPT
//                  N switches on the addresses from A upwards (127.1.0.1,
//                  127.1.0.2, ...), all with one script; given again, N
//                  more switches from another A, with another script
//   ADDRESS=SCRIPT one switch with a script of its own (see sim_fleet.h)
//   --inventory FILE
//                  writes an inventory of every switch of --count to FILE,
//                  with the community (or @PROFILE) of --community (default
//                  "public"), before it says ready
//   --expected DIR writes, for every switch that uploads, the configuration
//                  it will send to DIR/ADDRESS, before it says ready, so
//                  that a run's received files can be compared with them
//
// Once every address is bound it prints "ready PORT" and a line end. It
// runs until SIGTERM or SIGINT, prints "requests N" (datagrams received in
// all) and "uploads completed C failed F" (switches whose upload ended
// with the server's last acknowledgement, and switches whose upload was
// refused or timed out), and exits 0. A bad argument or an address that cannot be bound
// prints a message on standard error and exits 2.
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/sim_fleet.h"

namespace {

using cfgsnap::testing::SimFleet;
using cfgsnap::testing::SimSwitch;

int usage(const std::string& reason) {
  std::fprintf(stderr, "cfgsnap_sim_fleet: %s\n", reason.c_str());
  return 2;
}

std::optional<std::string> addressAfter(const std::string& first, unsigned long step) {
  std::error_code error;
  const auto base = asio::ip::make_address_v4(first, error);
  if (error) return std::nullopt;
  return asio::ip::address_v4(base.to_uint() + static_cast<asio::ip::address_v4::uint_type>(step))
      .to_string();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<SimSwitch> switches;
  unsigned long port = 0;
  unsigned long uploadPort = 69;
  std::string expected;
  std::vector<std::string> counted;  // The addresses of --count, in order.
  std::string inventory;
  std::string community = "public";
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      std::string error;
      if (arg == "--port" && i + 1 < argc) {
        port = std::stoul(argv[++i]);
        if (port > 65535) return usage("bad port");
      } else if (arg == "--upload-port" && i + 1 < argc) {
        uploadPort = std::stoul(argv[++i]);
        if (uploadPort == 0 || uploadPort > 65535) return usage("bad upload port");
      } else if (arg == "--expected" && i + 1 < argc) {
        expected = argv[++i];
      } else if (arg == "--inventory" && i + 1 < argc) {
        inventory = argv[++i];
      } else if (arg == "--community" && i + 1 < argc) {
        community = argv[++i];
      } else if (arg == "--count" && i + 3 < argc && std::string(argv[i + 2]) == "--first") {
        const unsigned long count = std::stoul(argv[i + 1]);
        const std::string first = argv[i + 3];
        i += 3;
        if (i + 1 >= argc) return usage("--count needs a script");
        const auto behaviour = cfgsnap::testing::parseSimBehaviour(argv[++i], error);
        if (!behaviour) return usage(error);
        for (unsigned long n = 0; n < count; ++n) {
          const auto address = addressAfter(first, n);
          if (!address) return usage("bad address " + first);
          switches.push_back({*address, *behaviour});
          counted.push_back(*address);
        }
      } else if (const auto equals = arg.find('='); equals != std::string::npos) {
        const auto behaviour = cfgsnap::testing::parseSimBehaviour(arg.substr(equals + 1), error);
        if (!behaviour) return usage(error);
        switches.push_back({arg.substr(0, equals), *behaviour});
      } else {
        return usage("bad argument " + arg);
      }
    }
    if (switches.empty()) return usage("no switch");
    if (!expected.empty()) {
      for (const SimSwitch& sw : switches) {
        if (!sw.behaviour.upload) continue;
        std::ofstream out(std::filesystem::path(expected) / sw.address, std::ios::binary);
        out << cfgsnap::testing::simConfiguration(sw.address, *sw.behaviour.upload,
                                                  sw.behaviour.seed);
        if (!out) return usage("cannot write the expected configuration of " + sw.address);
      }
    }
    const std::size_t total = switches.size();
    SimFleet fleet(std::move(switches), static_cast<std::uint16_t>(port));
    fleet.uploadTo(static_cast<std::uint16_t>(uploadPort));
    if (!inventory.empty()) {
      std::ofstream out(inventory);
      for (const std::string& address : counted) out << address << " " << community << "\n";
      if (!out) return usage("cannot write " + inventory);
    }
    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([](const std::error_code&, int) {});
    fleet.start();
    std::printf("ready %u\n", static_cast<unsigned>(fleet.port()));
    std::fflush(stdout);
    io.run();
    fleet.stop();
    std::printf("requests %zu\n", fleet.totalRequests());
    std::size_t completed = 0;
    std::size_t failed = 0;
    for (std::size_t n = 0; n < total; ++n) {
      const auto upload = fleet.upload(n);
      completed += upload == cfgsnap::testing::SimUpload::kCompleted ? 1 : 0;
      failed += upload == cfgsnap::testing::SimUpload::kFailed ? 1 : 0;
    }
    std::printf("uploads completed %zu failed %zu\n", completed, failed);
    return 0;
  } catch (const std::exception& error) {
    return usage(error.what());
  }
}
