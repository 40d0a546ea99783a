// sim_fleet.h: SimFleet, a whole fleet of simulated switches in one thread:
// each answers SNMP on an address of its own (such as 127.1.0.1,
// 127.1.0.2, ..., or an IPv6 one), all on one UDP port, the way a switch answers the
// configuration save, as its script says.
//
// A script is one token, BEHAVIOUR{":"OPTION}:
//
//   BEHAVIOUR := "saves"      accepts the SetRequest; every poll says 2
//              | "saves=K"    accepts; K polls say 1 (in progress), then 2
//              | "busy"       accepts; every poll says 1
//              | "fails=R"    accepts; every poll says R
//              | "refuses"    answers the SetRequest with error-status 2
//              | "refuses=E"  ... with error-status E
//              | "accepts"    accepts; polls get no answer
//              | "silent"     never answers
//   OPTION    := "upload=N"   on accepting the SetRequest, uploads a
//                             configuration of N octets (simConfiguration)
//                             by TFTP (RFC 1350, octet mode, 512-octet
//                             blocks) to the server and file name the
//                             SetRequest names, at the fleet's upload port,
//                             from the switch's own address; polls say 1
//                             until the upload has ended
//              | "uploadafter=MS"  ... starts the upload only MS ms after
//                             the first poll answered 2 instead
//              | "uploadas=NAME"   ... under NAME instead of the file name
//              | "uploadfrom=I"    ... from switch I's address (0-based)
//              | "seed=S"     varies the configuration's content
//              | "late=MS"    every answer leaves MS milliseconds late
//              | "slowpolls=MS"  answers to polls alone leave MS ms late
//              | "twice"      every answer is sent twice
//              | "strays"     every answer follows an empty datagram and one
//                             of 5000 octets, from the same address
//              | "deaf=N"     the first N SetRequests (a destroy aside) get
//                             no answer, as if lost on the way
//              | "from=I"     answers leave from switch I's address (0-based)
//                             instead of the switch's own
//              | "serves=group"  the TFTP group 1.3.6.1.4.1.9.5.1.5 alone
//                             (without the option too)
//              | "serves=table"  the config-copy table alone
//              | "serves=both"   both
//              | "no1516"     the table has no columns 15 and 16
//              | "usm"        speaks SNMPv3 alone, with USM (sim_usm_agent.h):
//                             one user, SHA-256 and AES-128 (authPriv); an
//                             engine ID of its own ("sim-" and its index,
//                             RFC 3411 text format), boots 1; it answers
//                             discovery, then each request it can
//                             authenticate and decrypt as the script says,
//                             encrypted; SNMPv1 and v2c requests are not
//                             answered. Only where the build has SNMPv3.
//
// The TFTP group's answers are GetResponses that echo the request's
// version, community and request-id, with one binding: the request's first
// name and an INTEGER.
//
// The config-copy table is 1.3.6.1.4.1.9.9.96.1.1.1.1.C.N, column C of row
// N. A SetRequest with row status (column 14) createAndGo(4) creates row N
// (its server from column 16, or from column 5, its file name from column
// 6) and is answered with its bindings echoed; destroy(6) removes the row.
// The behaviour then says what the state (column 10) reads, as it says the
// group's result: "saves=K" running(2) K times, then successful(3);
// "busy" running(2); "fails=C" failed(4), with fail cause (column 13) C;
// the upload options as for the group, the state running(2) while the
// upload runs; "refuses=E" refuses the SetRequest with error-status E.
//
// What a switch does not serve is refused as Net-SNMP's snmpd refuses it,
// at the first binding it lacks: noSuchName (2) in SNMPv1, notWritable
// (17) in SNMPv2c for a SetRequest; a GetRequest for a row or object that
// does not exist gets noSuchName in SNMPv1 and noSuchInstance in SNMPv2c.
// Answers are in the request's version (SNMPv1 or SNMPv2c). A datagram
// that does not decode is recorded and not answered.
//
// The constructor binds every address (port 0: the first address's port is
// chosen by the system and used for all) and throws std::runtime_error
// when a socket cannot be bound or a script is bad. The fleet owns its
// sockets and thread; stop() or the destructor ends the thread. requests()
// gives copies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cfgsnap::testing {

struct SimBehaviour {
  enum class Kind { kSaves, kBusy, kFails, kRefuses, kAccepts, kSilent };
  Kind kind = Kind::kSaves;
  int inProgressPolls = 0;  // kSaves: polls answered 1 before the 2.
  std::int32_t value = 2;   // kFails: the result; kRefuses: the error-status.
  std::chrono::milliseconds late{0};
  std::chrono::milliseconds latePolls{0};
  bool twice = false;
  bool strays = false;
  int deafSets = 0;  // SetRequests left unanswered before the first answered.
  std::optional<std::size_t> from;
  std::optional<std::size_t> upload;  // Octets to upload.
  std::optional<std::chrono::milliseconds> uploadAfter;
  std::string uploadAs;  // Empty: the file name asked for.
  std::optional<std::size_t> uploadFrom;
  int seed = 0;
  bool group = true;        // Serves the TFTP group.
  bool table = false;       // Serves the config-copy table.
  bool inetColumns = true;  // The table has columns 15 and 16.
  bool usm = false;         // Speaks SNMPv3 with USM alone.
};

// The configuration a switch uploads: text lines naming the address and
// seed, filled to exactly `size` octets.
std::string simConfiguration(const std::string& address, std::size_t size, int seed);

enum class SimUpload { kNone, kRunning, kCompleted, kFailed };

// Parses one script token as above; nothing, with the reason, on error.
std::optional<SimBehaviour> parseSimBehaviour(const std::string& token, std::string& error);

struct SimSwitch {
  std::string address;  // IPv4 or IPv6 text.
  SimBehaviour behaviour;
};

// simSwitch: the switch at `address` that behaves as the script token says;
// throws std::runtime_error with parseSimBehaviour's reason when the token
// is bad, so that a test with a mistyped script fails.
SimSwitch simSwitch(const std::string& address, const std::string& script);

struct SimRequest {
  std::uint8_t pduTag = 0;  // 0 for a datagram that did not decode.
  std::uint16_t sourcePort = 0;
  std::chrono::steady_clock::time_point at;
  // The message's version: 0 SNMPv1, 1 SNMPv2c, 3 SNMPv3.
  std::int32_t version = 0;
  // The config-copy table's column and row of the first binding; 0 when the
  // request is not for the table.
  int tableColumn = 0;
  std::int32_t tableRow = 0;
  bool destroy = false;  // A SetRequest with row status destroy(6).
};

class SimFleet {
 public:
  explicit SimFleet(std::vector<SimSwitch> switches, std::uint16_t port = 0);
  ~SimFleet();
  SimFleet(const SimFleet&) = delete;
  SimFleet& operator=(const SimFleet&) = delete;

  std::uint16_t port() const;
  // The port uploads go to (at the address the SetRequest names); call
  // before start(). Without it, scripts that upload send to port 69.
  void uploadTo(std::uint16_t port);
  // How switch `index`'s upload went.
  SimUpload upload(std::size_t index) const;
  // Serves on a thread of its own until stop().
  void start();
  // Ends the thread; safe to call more than once.
  void stop();

  // Every datagram switch `index` received, in order.
  std::vector<SimRequest> requests(std::size_t index) const;
  // Datagrams received by all switches together.
  std::size_t totalRequests() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cfgsnap::testing
