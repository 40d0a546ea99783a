// Tests of the secret masking: the rules file read and refused, capture
// groups in the replacement, lines that still hold a secret, hostile lines,
// and the shipped example rules on sample lines of each shape.
#include "history/secret_mask.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/file_text.h"

namespace cfgsnap::history {
namespace {

// A parse failure records a non-fatal failure with the error and returns an empty SecretMask, so
// the test goes on and fails on its own expectations.
SecretMask parsed(const std::string& text) {
  std::string error;
  std::optional<SecretMask> mask = SecretMask::parse(text, "rules.toml", error);
  EXPECT_TRUE(mask) << error;
  return mask ? std::move(*mask) : SecretMask();
}

TEST(SecretMask, ReplacesWithCaptureGroupsKeepsLineEndsAndFindsWhatRemains) {
  // $1 and $3 insert capture groups, and $3 is empty when the optional " ro" did not match. $$
  // gives one literal "$". must-not-remain uses a negative lookahead for the text that replace
  // leaves behind.
  const SecretMask mask = parsed(R"(
[community]
pattern = '^(snmp community )(\S+)( ro)?$'
replace = '$1<removed>$3'
must-not-remain = '^snmp community (?!<removed>)'

[password]
pattern = 'password \S+'
replace = 'password <removed> $$'
)");
  // The first two lines end in CRLF, yet "( ro)?$" still matches before the CR and the CR comes
  // back in the output, so each line is matched without its end. The two-blank "snmp  community"
  // line escapes both the pattern and must-not-remain. The last line has no end and gets none
  // added.
  const MaskResult result = mask.apply(
      "hostname sw1\r\n"
      "snmp community s3cr3t ro\r\n"
      "snmp community other\n"
      "user a password p4ss\n"
      "snmp  community left-alone\n"
      "last line without an end password x");
  EXPECT_EQ(result.text,
            "hostname sw1\r\n"
            "snmp community <removed> ro\r\n"
            "snmp community <removed>\n"
            "user a password <removed> $\n"
            "snmp  community left-alone\n"
            "last line without an end password <removed> $");
  // No line still matched must-not-remain after masking.
  EXPECT_EQ(result.unmaskedLines, std::vector<std::size_t>{});
  // A line the pattern misses but must-not-remain catches.
  const MaskResult missed = mask.apply("a\nsnmp community \tspaced\n");
  EXPECT_EQ(missed.unmaskedLines, std::vector<std::size_t>{2});
  EXPECT_EQ(mask.apply("").text, "");
}

TEST(SecretMask, RulesFilesThatAreRefusedWithTheirReason) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[a]\npattern = 'x'\nreplace = \n", "rules.toml (line 3"},
      {"[a]\nreplace = 'y'\n", "rule a: no pattern"},
      {"[a]\npattern = ''\n", "rule a: no pattern"},
      {"[a]\npattern = 'x('\n", "rule a, pattern: not a regular expression"},
      {"[a]\npattern = 'x'\nmust-not-remain = '[z'\n",
       "rule a, must-not-remain: not a regular expression"},
      {"[a]\npattern = 'x'\nmust-not-remain = 3\n", "rule a: must-not-remain is not a pattern"},
      {"[a]\npattern = 'x'\nreplace = 3\n", "rule a: replace is not a string"},
      {"[a]\npattern = 'x'\nmust_not_remain = 'y'\n", "rule a: unknown key must_not_remain"},
      {"a = 'x'\n", "rule a: not a table"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    std::string error;
    EXPECT_FALSE(SecretMask::parse(text, "rules.toml", error));
    EXPECT_NE(error.find(reason), std::string::npos) << error;
  }
  std::string error;
  // A missing file is refused by load with a reason that names the path.
  EXPECT_FALSE(SecretMask::load("/nonexistent/rules.toml", error));
  EXPECT_NE(error.find("cannot read mask rules /nonexistent/rules.toml"), std::string::npos);
}

TEST(SecretMask, HostileLinesAreCutAndCountAsUnmaskedWithoutBlowingUp) {
  // A pattern that backtracks badly on a long run of one character.
  const SecretMask mask = parsed("[slow]\npattern = '(a|aa)+b'\nreplace = 'x'\n");
  // One octet past kLongestMaskedLine means the line is replaced, never matched, so the pattern's
  // backtracking on a run of "a" never starts.
  const std::string longLine(kLongestMaskedLine + 1, 'a');
  const auto started = std::chrono::steady_clock::now();
  const MaskResult result = mask.apply("ok\n" + longLine + "\nok\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The note's numbers are spelled out, so this expectation holds only while kLongestMaskedLine is
  // 4096.
  EXPECT_EQ(result.text, "ok\n<line of 4097 octets not kept: longer than 4096>\nok\n");
  EXPECT_EQ(result.unmaskedLines, std::vector<std::size_t>{2});
  // One at the bound is matched as usual.
  const MaskResult bound = parsed("[s]\npattern = 'secret'\nreplace = 'x'\n")
                               .apply(std::string(kLongestMaskedLine - 6, ' ') + "secret");
  EXPECT_EQ(bound.text, std::string(kLongestMaskedLine - 6, ' ') + "x");
}

TEST(SecretMask, TheShippedRulesMaskEachCommonShape) {
  std::string error;
  // The rules come from the example file in the source tree, found through CFGSNAP_SOURCE_DIR.
  const std::optional<SecretMask> mask =
      SecretMask::load(CFGSNAP_SOURCE_DIR "/doc/examples/mask-rules.toml", error);
  ASSERT_TRUE(mask) << error;
  // Each sample line, the secret it holds, and the line once masked.
  struct Case {
    std::string line;
    std::string secret;
    std::string masked;
  };
  // The secret column is a text that must be absent after masking. In the SNMPv3 lines "Pass" and
  // "9" occur in the secrets, so each catches a password left behind.
  const std::vector<Case> cases = {
      {"snmp-server community Pub1ic-Xy RO", "Pub1ic-Xy", "snmp-server community <removed> RO"},
      {"snmp-server community wr1te view all RW 10", "wr1te",
       "snmp-server community <removed> view all RW 10"},
      {" snmp community c0mm", "c0mm", " snmp community <removed>"},
      {"enable secret 5 $1$mERr$hx5rVt7rPNoS4wqbXKX7m0", "$1$mERr$hx5rVt7rPNoS4wqbXKX7m0",
       "enable secret 5 <removed>"},
      {"enable secret 9 $9$nhEmQVczB7dqsO$X.HsgL6x1il0RxkOSSvyQYwucySCt7qFm4v7pqCxkKM",
       "$9$nhEmQVczB7dqsO$X.HsgL6x1il0RxkOSSvyQYwucySCt7qFm4v7pqCxkKM",
       "enable secret 9 <removed>"},
      {"enable password level 15 7 0822455D0A16", "0822455D0A16",
       "enable password level 15 7 <removed>"},
      {"username admin privilege 15 secret 5 $1$abcd$Q1w2E3r4T5y6", "$1$abcd$Q1w2E3r4T5y6",
       "username admin privilege 15 secret 5 <removed>"},
      {"username ops password 7 094F471A1A0A", "094F471A1A0A",
       "username ops password 7 <removed>"},
      {"username net algorithm-type scrypt secret $9$abc$defghij", "$9$abc$defghij",
       "username net algorithm-type scrypt secret <removed>"},
      {"radius-server host 10.0.0.5 auth-port 1812 key 7 1511021F0725", "1511021F0725",
       "radius-server host 10.0.0.5 auth-port 1812 key 7 <removed>"},
      {"tacacs-server key Tac4csK3y", "Tac4csK3y", "tacacs-server key <removed>"},
      {"tacacs-server host 10.0.0.6 key 0 PlainKey", "PlainKey",
       "tacacs-server host 10.0.0.6 key 0 <removed>"},
      {" ip ospf message-digest-key 1 md5 7 05080F1C2243", "05080F1C2243",
       " ip ospf message-digest-key 1 md5 7 <removed>"},
      {" ip ospf authentication-key 0SpfK3y", "0SpfK3y", " ip ospf authentication-key <removed>"},
      {" neighbor 192.0.2.1 password 7 13061E010803", "13061E010803",
       " neighbor 192.0.2.1 password 7 <removed>"},
      {"  key-string 7 104D000A0618", "104D000A0618", "  key-string 7 <removed>"},
      {"snmp-server user mon grp v3 auth sha AuthPass1 priv aes 128 PrivPass2", "Pass",
       "snmp-server user mon grp v3 auth sha <removed> priv aes 128 <removed>"},
      {"snmp-server user ro2 grp v3 auth md5 Md5Auth9 priv des DesPriv8", "9",
       "snmp-server user ro2 grp v3 auth md5 <removed> priv des <removed>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Lines are given without an end, so each one is masked as a full line ending in "\n".
    const MaskResult result = mask->apply(c.line + "\n");
    EXPECT_EQ(result.text, c.masked + "\n");
    EXPECT_EQ(result.text.find(c.secret), std::string::npos) << "the secret remains";
    EXPECT_EQ(result.unmaskedLines, std::vector<std::size_t>{});
    // Masking twice changes nothing more.
    EXPECT_EQ(mask->apply(result.text).text, result.text);
  }
  // Lines without secrets pass untouched.
  const std::string plain =
      "hostname core-1\ninterface Gi0/1\n description key uplink\n snmp-server location lab\n"
      "ip route 0.0.0.0 0.0.0.0 192.0.2.254\n";
  EXPECT_EQ(mask->apply(plain).text, plain);
  EXPECT_TRUE(mask->apply(plain).unmaskedLines.empty());
}

}  // namespace
}  // namespace cfgsnap::history
