// UsmSession against pysnmp's SNMPv3 engine (pysnmp_v3_agent.py beside this
// file), a second independent implementation of USM with SHA-256 (RFC 7860)
// and AES-128 (RFC 3826), in a network namespace of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "session/usm/agent_exchange.h"
#include "session/usm/usm_session.h"
#include "support/child_process.h"
#include "support/file_text.h"
#include "support/private_network.h"
#include "support/scratch_dir.h"
#include "support/udp_test_socket.h"

namespace cfgsnap::session::usm {
namespace {

using namespace std::chrono_literals;
using cfgsnap::testing::UdpTestSocket;

// The agent listens on a fixed port; the private network namespace entered in SetUp keeps it from
// clashing with other processes.
constexpr std::uint16_t kAgentPort = 1162;
const char* const kPython = "/usr/bin/python3";
const char* const kSysDescr = "1.3.6.1.2.1.1.1.0";
const char* const kSysLocation = "1.3.6.1.2.1.1.6.0";

// Only the authentication passphrase is a parameter, so one test can give a wrong one while the
// privacy passphrase still matches the agent's.
UsmSettings sha256aes(std::string_view authPassphrase) {
  UsmSettings settings;
  settings.user = "sha256aes";
  settings.auth = AuthProtocol::kSha256;
  settings.authPassphrase = SecretOctets(authPassphrase);
  settings.priv = PrivProtocol::kAes128;
  settings.privPassphrase = SecretOctets(std::string_view("priv-pass-256"));
  return settings;
}

class UsmPysnmpTest : public ::testing::Test {
 protected:
  // Enters a private network namespace, opens a loopback socket on a port the system picks, and
  // starts the Python agent with port, user and both passphrases, its output going to a scratch
  // file. The agent is ready once that file contains "ready", polled 200 times at 25 ms, about 5
  // s.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(cfgsnap::testing::enterPrivateNetwork());
    // enterPrivateNetwork may skip the test, in which case no socket or agent is made.
    if (IsSkipped()) return;
    socket_ = std::make_unique<UdpTestSocket>(UdpTestSocket::loopbackAddress(), 0);
    const std::filesystem::path out = dir_.path() / "agent.out";
    agent_ = cfgsnap::testing::startWithOutput(
        kPython,
        {std::string(CFGSNAP_PYSNMP_AGENT), std::to_string(kAgentPort), "sha256aes",
         "auth-pass-256", "priv-pass-256"},
        out);
    ASSERT_GT(agent_, 0);
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (cfgsnap::testing::readFile(out).find("ready") != std::string::npos) return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "the pysnmp agent did not start: " << cfgsnap::testing::readFile(out);
  }

  // agent_ stays -1 unless startWithOutput returned a process ID, so a setup that failed early has
  // nothing to stop. PYSNMP_DEBUG prints the agent's output; the child is then sent SIGTERM and
  // reaped with waitpid.
  void TearDown() override {
    if (agent_ <= 0) return;
    if (std::getenv("PYSNMP_DEBUG") != nullptr) {
      std::fputs(cfgsnap::testing::readFile(dir_.path() / "agent.out").c_str(), stderr);
    }
    ::kill(agent_, SIGTERM);
    ::waitpid(agent_, nullptr, 0);
  }

  test::AgentResult exchange(UsmSession& session, const snmp::PlainPdu& request) {
    // Each exchange waits at most 1500 ms for the agent.
    return test::exchangeWithAgent(session, request, *socket_, kAgentPort, 1500ms);
  }

  cfgsnap::testing::ScratchDir dir_{"usm-pysnmp"};
  std::unique_ptr<UdpTestSocket> socket_;
  pid_t agent_ = -1;
  // One key cache per fixture, so the passphrase hashing in a test is shared by its sessions.
  std::shared_ptr<KeyCache> keys_ = std::make_shared<KeyCache>();
};

TEST_F(UsmPysnmpTest, Sha256AesReadsAndWrites) {
  UsmSession session(sha256aes("auth-pass-256"), keys_, 77);
  const test::AgentResult read =
      exchange(session, {snmp::kGetRequestTag, 500, 0, 0, {{kSysDescr, snmp::NullValue{}}}});
  ASSERT_TRUE(read.reply) << "refused: " << read.refused;
  EXPECT_EQ(read.reply->errorStatus, snmp::kNoError);
  ASSERT_EQ(read.reply->bindings.size(), 1u);
  const auto* descr = std::get_if<std::string>(&read.reply->bindings[0].value);
  ASSERT_NE(descr, nullptr);
  // The sysDescr text must carry "PySNMP", which shows the reply came from the pysnmp agent.
  EXPECT_NE(descr->find("PySNMP"), std::string::npos);

  // The Set is followed by a Get of the same OID, so the write is checked by what the agent then
  // returns.
  const test::AgentResult write = exchange(
      session, {snmp::kSetRequestTag, 501, 0, 0, {{kSysLocation, std::string("rack 7")}}});
  ASSERT_TRUE(write.reply) << "refused: " << write.refused;
  EXPECT_EQ(write.reply->errorStatus, snmp::kNoError);
  const test::AgentResult back =
      exchange(session, {snmp::kGetRequestTag, 502, 0, 0, {{kSysLocation, snmp::NullValue{}}}});
  ASSERT_TRUE(back.reply);
  ASSERT_EQ(back.reply->bindings.size(), 1u);
  EXPECT_EQ(back.reply->bindings[0].value, snmp::PlainValue{std::string("rack 7")});
}

// pysnmp, unlike snmpd, signs and encrypts its usmStatsWrongDigests Report
// with the user's real keys, which a session with a wrong passphrase cannot
// check: the Report is dropped like any message that fails its digest, and
// the request ends with no answer.
TEST_F(UsmPysnmpTest, AWrongDigestReportSignedWithTheRealKeyIsDropped) {
  // Only the authentication passphrase is wrong; user and privacy passphrase match the agent's.
  UsmSession session(sha256aes("not-the-passphrase"), keys_, 78);
  const test::AgentResult result =
      exchange(session, {snmp::kGetRequestTag, 510, 0, 0, {{kSysDescr, snmp::NullValue{}}}});
  // No reply and an empty refusal text: the request ends without being refused, and the result
  // counts one follow-up.
  EXPECT_FALSE(result.reply);
  EXPECT_EQ(result.refused, "");
  EXPECT_EQ(result.followUps, 1);
}

}  // namespace
}  // namespace cfgsnap::session::usm
