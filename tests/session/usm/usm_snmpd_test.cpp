// UsmSession against Net-SNMP's snmpd, an independent SNMPv3 engine, in a
// network namespace of the test's own: one user per protocol pair reads
// and writes, each of the agent's USM refusals comes back as its
// snmpError, a wrong privacy passphrase gets no answer at all, and a
// restarted agent (its boots moved on) is followed through the one
// time-window retry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session/usm/agent_exchange.h"
#include "session/usm/usm_privacy.h"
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

// Must match the port in kConfig's agentAddress line, because exchange() sends every request to
// this port.
constexpr std::uint16_t kAgentPort = 1161;
const char* const kSnmpd = "/usr/sbin/snmpd";
// sysName.0 is the object every read asks for, and startAgent also uses it as its readiness probe.
const char* const kSysName = "1.3.6.1.2.1.1.5.0";
// sysLocation.0 is the one object written, allowed by the rwuser lines; the read-only user
// "reader" is refused here.
const char* const kSysLocation = "1.3.6.1.2.1.1.6.0";

// The users snmpd makes from its configuration (createUser, with -C so
// that no other file adds to them).
const char* const kConfig = R"(agentAddress udp:127.0.0.1:1161
createUser shaaes SHA auth-pass-sha AES priv-pass-sha
createUser sha224aes SHA-224 auth-pass-224 AES priv-pass-224
createUser sha256aes SHA-256 auth-pass-256 AES priv-pass-256
createUser sha384aes SHA-384 auth-pass-384 AES priv-pass-384
createUser sha512aes SHA-512 auth-pass-512 AES priv-pass-512
createUser md5des MD5 auth-pass-md5 DES priv-pass-md5
createUser authonly SHA auth-pass-only
createUser reader SHA-256 auth-pass-read AES priv-pass-read
rwuser shaaes priv
rwuser sha224aes priv
rwuser sha256aes priv
rwuser sha384aes priv
rwuser sha512aes priv
rwuser md5des priv
rwuser authonly auth
rouser reader priv
)";

// With the defaults the privacy protocol is kNone and its passphrase empty, which gives an
// authNoPriv user like "authonly"; with AuthProtocol::kNone it gives the unauthenticated probe.
UsmSettings user(std::string name, AuthProtocol auth, std::string_view authPassphrase,
                 PrivProtocol priv = PrivProtocol::kNone, std::string_view privPassphrase = {}) {
  UsmSettings settings;
  settings.user = std::move(name);
  settings.auth = auth;
  settings.authPassphrase = SecretOctets(authPassphrase);
  settings.priv = priv;
  settings.privPassphrase = SecretOctets(privPassphrase);
  return settings;
}

// A GetRequest with one binding whose value is a null placeholder.
snmp::PlainPdu get(std::int32_t requestId, const char* oid) {
  return {snmp::kGetRequestTag, requestId, 0, 0, {{oid, snmp::NullValue{}}}};
}

// A SetRequest with one string binding; EachProtocolPairReadsAndWrites reads it back and compares
// it as a PlainValue.
snmp::PlainPdu set(std::int32_t requestId, const char* oid, std::string value) {
  return {snmp::kSetRequestTag, requestId, 0, 0, {{oid, std::move(value)}}};
}

using Result = test::AgentResult;

// Each test gets its own scratch directory, namespace, socket and freshly started snmpd; keys_ is
// one KeyCache handed to every session of that test.
class UsmSnmpdTest : public ::testing::Test {
 protected:
  // The order matters: skip before anything exists, enter the namespace, make the socket, write
  // the configuration, and only then start snmpd, which reads the configuration when it starts.
  void SetUp() override {
    if (!std::filesystem::exists(kSnmpd)) GTEST_SKIP() << kSnmpd << " is not installed";
    ASSERT_NO_FATAL_FAILURE(cfgsnap::testing::enterPrivateNetwork());
    // enterPrivateNetwork may skip the test itself; if it did, nothing more is set up.
    if (IsSkipped()) return;
    // The socket after the namespace: it must live in it.
    socket_ = std::make_unique<UdpTestSocket>(UdpTestSocket::loopbackAddress(), 0);
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before snmpd starts.
    std::ofstream(dir_.path() / "snmpd.conf") << kConfig;
    startAgent();
  }

  void TearDown() override { stopAgent(); }

  // Called again by the restart test with the same directory, so the persistent directory of the
  // first run is reused.
  void startAgent() {
    const std::filesystem::path dir = dir_.path();
    // -f keeps snmpd in the foreground, so the returned pid is the agent itself that stopAgent
    // signals and waits for; -M and -m load no MIB files.
    agent_ = cfgsnap::testing::startWithOutput(
        kSnmpd,
        // With -C snmpd reads no file but those of -c, its persistent one
        // included: named there, it keeps the engine ID and counts boots.
        {"-f", "-C", "-c", (dir / "snmpd.conf").string() + "," + (dir / "persist/snmpd.conf").string(),
         "-Lf", (dir / "snmpd.log").string(),
         "--persistentDir=" + (dir / "persist").string(), "-M", "/nonexistent", "-m", ""},
        dir / "snmpd.out");
    // An ASSERT here returns only from startAgent; callers wrap it in ASSERT_NO_FATAL_FAILURE or
    // let SetUp end with the failure.
    ASSERT_GT(agent_, 0);
    // Ready when it answers a discovery.
    for (int attempt = 0; attempt < 50; ++attempt) {
      // The probe is a user the agent does not know, with a fresh key cache each time, so any
      // answer is a refusal.
      UsmSession probe(user("probe", AuthProtocol::kNone, ""), std::make_shared<KeyCache>(), 1);
      // A non-empty refusal proves snmpd is listening; 50 attempts of 100 ms give it about five
      // seconds.
      if (!exchange(probe, get(1, kSysName), 100ms).refused.empty()) return;
    }
    FAIL() << "snmpd did not answer; its log:\n"
           << cfgsnap::testing::readFile(dir / "snmpd.log");
  }

  // Resetting agent_ to -1 makes a second call a no-op, so TearDown is harmless after the restart
  // test's explicit stop. It then stops the second agent.
  void stopAgent() {
    if (agent_ <= 0) return;
    ::kill(agent_, SIGTERM);
    // waitpid reaps the child before a restart binds the same port again.
    int status = 0;
    ::waitpid(agent_, &status, 0);
    agent_ = -1;
  }

  Result exchange(UsmSession& session, const snmp::PlainPdu& request,
                  std::chrono::milliseconds wait = 2s) {
    return test::exchangeWithAgent(session, request, *socket_, kAgentPort, wait);
  }

  cfgsnap::testing::ScratchDir dir_{"usm-snmpd"};
  std::unique_ptr<UdpTestSocket> socket_;
  pid_t agent_ = -1;
  std::shared_ptr<KeyCache> keys_ = std::make_shared<KeyCache>();
};

// requestId starts at 100 and is pre-incremented before each request; the reply must echo it.
TEST_F(UsmSnmpdTest, EachProtocolPairReadsAndWrites) {
  std::vector<UsmSettings> users;
  users.push_back(user("shaaes", AuthProtocol::kSha1, "auth-pass-sha", PrivProtocol::kAes128, "priv-pass-sha"));
  users.push_back(user("sha224aes", AuthProtocol::kSha224, "auth-pass-224", PrivProtocol::kAes128, "priv-pass-224"));
  users.push_back(user("sha256aes", AuthProtocol::kSha256, "auth-pass-256", PrivProtocol::kAes128, "priv-pass-256"));
  users.push_back(user("sha384aes", AuthProtocol::kSha384, "auth-pass-384", PrivProtocol::kAes128, "priv-pass-384"));
  users.push_back(user("sha512aes", AuthProtocol::kSha512, "auth-pass-512", PrivProtocol::kAes128, "priv-pass-512"));
  users.push_back(user("authonly", AuthProtocol::kSha1, "auth-pass-only"));
  // md5des is configured in snmpd in any case; it is only exercised when this build offers DES.
  if (desAvailable()) {
    users.push_back(user("md5des", AuthProtocol::kMd5, "auth-pass-md5", PrivProtocol::kDes, "priv-pass-md5"));
  }
  std::int32_t requestId = 100;
  for (UsmSettings& settings : users) {
    // Copied before the move on the next line empties settings.
    const std::string name = settings.user;
    SCOPED_TRACE(name);
    UsmSession session(std::move(settings), keys_, static_cast<std::uint64_t>(requestId));
    const Result read = exchange(session, get(++requestId, kSysName));
    ASSERT_TRUE(read.reply) << "refused: " << read.refused;
    EXPECT_EQ(read.reply->errorStatus, snmp::kNoError);
    EXPECT_EQ(read.reply->requestId, requestId);
    // The write that follows expects 0 follow-ups, because the session has already learned the
    // agent's engine.
    EXPECT_EQ(read.followUps, 1);  // The request after discovery.

    const std::string location = "written by " + name;
    const Result write = exchange(session, set(++requestId, kSysLocation, location));
    ASSERT_TRUE(write.reply) << "refused: " << write.refused;
    EXPECT_EQ(write.reply->errorStatus, snmp::kNoError);
    EXPECT_EQ(write.followUps, 0);
    const Result back = exchange(session, get(++requestId, kSysLocation));
    ASSERT_TRUE(back.reply);
    ASSERT_EQ(back.reply->bindings.size(), 1u);
    // Reading the value back shows that the set took effect, not just that the agent answered.
    EXPECT_EQ(back.reply->bindings[0].value, snmp::PlainValue{location});
  }
}

// An empty refused text means the agent accepted the message and answered with a PDU whose
// errorStatus is checked instead.
TEST_F(UsmSnmpdTest, TheAgentsRefusalsBecomeTheirSnmpErrors) {
  struct Row {
    const char* name;
    UsmSettings settings;
    snmp::PlainPdu request;
    const char* refused;
    std::int32_t errorStatus;
  };
  std::vector<Row> rows;
  rows.push_back({"wrong auth passphrase",
                  user("shaaes", AuthProtocol::kSha1, "not-the-passphrase", PrivProtocol::kAes128,
                       "priv-pass-sha"),
                  get(7, kSysName), "wrongDigest", 0});
  rows.push_back({"unknown user", user("nobody", AuthProtocol::kSha1, "auth-pass-sha"),
                  get(8, kSysName), "unknownUserName", 0});
  rows.push_back({"privacy asked of an authNoPriv user",
                  user("authonly", AuthProtocol::kSha1, "auth-pass-only", PrivProtocol::kAes128,
                       "priv-pass-only"),
                  get(9, kSysName), "unsupportedSecLevel", 0});
  rows.push_back({"a read-only user writes",
                  user("reader", AuthProtocol::kSha256, "auth-pass-read", PrivProtocol::kAes128,
                       "priv-pass-read"),
                  set(10, kSysLocation, "x"), "", snmp::kNoAccess});
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh session, so no row inherits discovery from another.
    UsmSession session(std::move(row.settings), keys_, 5);
    const Result result = exchange(session, row.request);
    EXPECT_EQ(result.refused, row.refused);
    if (row.refused[0] == '\0') {
      ASSERT_TRUE(result.reply);
      EXPECT_EQ(result.reply->errorStatus, row.errorStatus);
    }
  }
}

// The agent cannot decrypt the request and sends nothing back. The result is no reply and no
// refusal, and the 1 s wait keeps the timeout short.
TEST_F(UsmSnmpdTest, AWrongPrivacyPassphraseGetsNoAnswer) {
  UsmSession session(user("sha256aes", AuthProtocol::kSha256, "auth-pass-256",
                          PrivProtocol::kAes128, "not-the-priv-pass"),
                     keys_, 9);
  const Result result = exchange(session, get(11, kSysName), 1s);
  EXPECT_FALSE(result.reply);
  EXPECT_EQ(result.refused, "");
  // The one follow-up is the encrypted request sent after discovery succeeded.
  EXPECT_EQ(result.followUps, 1);
}

TEST_F(UsmSnmpdTest, ARestartedAgentIsFollowedThroughTheTimeWindowRetry) {
  UsmSession session(user("sha256aes", AuthProtocol::kSha256, "auth-pass-256",
                          PrivProtocol::kAes128, "priv-pass-256"),
                     keys_, 3);
  ASSERT_TRUE(exchange(session, get(20, kSysName)).reply);
  // The session still holds the old boots and time when the agent comes back.
  stopAgent();
  // snmpd counts a boot in its persistent file; its engine ID stays.
  ASSERT_NO_FATAL_FAILURE(startAgent());
  const Result after = exchange(session, get(21, kSysName));
  ASSERT_TRUE(after.reply) << "refused: " << after.refused;
  // The stale time values draw the agent's refusal, and the session resends once with the values
  // from that refusal.
  EXPECT_EQ(after.followUps, 1);  // The one retry with the new boots and time.
}

}  // namespace
}  // namespace cfgsnap::session::usm
