// Tests of the inventory: what a line becomes, and every reason a whole
// inventory is refused.
#include "fleet/inventory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cfgsnap::fleet {
namespace {

// One entry the parser should produce. "line" is the entry's 1-based line in the text, where blank
// and comment lines count too.
struct Expected {
  std::string agent;
  std::string community;
  std::string fileName;
  std::size_t line;
};

TEST(Inventory, ReadsEveryFormOfALine) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Expected> entries;
  };
  // 29 and 59 are the longest agent or community and the longest file name that are taken; the
  // refusal test below uses 30 and 60.
  const std::string max29(29, 'a');
  const std::string max59(59, 'f');
  const Case cases[] = {
      {"two fields take the default file name",
       "10.0.0.1 public\n",
       {{"10.0.0.1", "public", "10.0.0.1.cfg", 1}}},
      {"three fields", "sw1 secret backups/sw1.cfg\n", {{"sw1", "secret", "backups/sw1.cfg", 1}}},
      {"blanks, tabs, comments, blank lines and CR LF",
       "# the core\n\n   \t\n\tsw1 \t c1\r\n  # sw2 c2\nsw3  c3   f3\r\n",
       {{"sw1", "c1", "sw1.cfg", 4}, {"sw3", "c3", "f3", 6}}},
      {"no line end after the last line", "sw1 c1", {{"sw1", "c1", "sw1.cfg", 1}}},
      {"placeholders, each as often as written",
       "sw1 c {date}/{agent}-{agent}.cfg\n",
       {{"sw1", "c", "2026-12-12/sw1-sw1.cfg", 1}}},
      {"a brace without a placeholder stays",
       "sw1 c a{b\nsw2 c b}c\n",
       {{"sw1", "c", "a{b", 1}, {"sw2", "c", "b}c", 2}}},
      {"a community may hold # and braces", "sw1 #{x}\n", {{"sw1", "#{x}", "sw1.cfg", 1}}},
      {"the limits themselves",
       max29 + " " + max29 + " " + max59 + "\n",
       {{max29, max29, max59, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the name that starts every message, and the third is what {date}
    // expands to.
    const InventoryResult result = parseInventory(c.text, "inv", "2026-12-12");
    // On failure the first message is shown, so the reason is in the test output.
    ASSERT_TRUE(std::holds_alternative<std::vector<InventoryEntry>>(result))
        << std::get<InventoryErrors>(result).messages.front();
    const auto& entries = std::get<std::vector<InventoryEntry>>(result);
    // A size check comes first, so the loop below never reads past either vector.
    ASSERT_EQ(entries.size(), c.entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].agent, c.entries[i].agent);
      EXPECT_EQ(entries[i].community, c.entries[i].community);
      EXPECT_EQ(entries[i].fileName, c.entries[i].fileName);
      EXPECT_EQ(entries[i].line, c.entries[i].line);
    }
  }
}

// Every error is gathered before the result is returned, rather than stopping at the first.
TEST(Inventory, RefusesTheWholeTextWithEveryReasonAndItsLine) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> messages;
  };
  const std::string over29(30, 'a');
  // "#" starts a comment only at the start of a line, after any blanks. In "sw1 c f # note" it is
  // just another field, so the count is 5. The length limit applies after expansion: "sw1" plus 57
  // x's gives 60, one over 59. Duplicate agents are found ignoring case and are reported on the
  // later line, naming the first. When no entry is left, the message has no line number.
  const Case cases[] = {
      {"one field", "ok c\nsw1\n", {"inv:2: expected AGENT COMMUNITY [FILENAME], found 1 field"}},
      {"four fields",
       "sw1 c f # note\n",
       {"inv:1: expected AGENT COMMUNITY [FILENAME], found 5 fields"}},
      {"agent too long", over29 + " c\n", {"inv:1: agent is over 29 characters (30)"}},
      {"community too long, and never quoted",
       "sw1 " + over29 + "\n",
       {"inv:1: community is over 29 characters (30)"}},
      {"file name too long once expanded",
       "sw1 c {agent}" + std::string(57, 'x') + "\n",
       {"inv:1: file name sw1" + std::string(57, 'x') + " is over 59 characters (60)"}},
      {"control character in the file name",
       "sw1 c a\x01"
       "b\n",
       {"inv:1: file name holds a control character"}},
      {"DEL in the agent", "s\x7Fw c\n", {"inv:1: agent holds a control character"}},
      {"control character in the community",
       "sw1 \x1b[31m\n",
       {"inv:1: community holds a control character"}},
      {"unknown placeholder",
       "sw1 c {agnet}.cfg\n",
       {"inv:1: unknown placeholder {agnet} in the file name"}},
      {"duplicate agent, in any case",
       "sw1 c\n\nSW1 d other.cfg\n",
       {"inv:3: duplicate agent SW1 (first on line 1)"}},
      {"two switches, one file",
       "sw1 c same.cfg\nsw2 c same.cfg\n",
       {"inv:2: file name same.cfg is also the file of line 1"}},
      {"every refusal is listed",
       "a\nsw1 c\nsw1 c\nb c d e\n",
       {"inv:1: expected AGENT COMMUNITY [FILENAME], found 1 field",
        "inv:3: duplicate agent sw1 (first on line 2)",
        "inv:4: expected AGENT COMMUNITY [FILENAME], found 4 fields"}},
      {"nothing but comments", "# none yet\n\n", {"inv: no switch in the inventory"}},
      {"empty text", "", {"inv: no switch in the inventory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InventoryResult result = parseInventory(c.text, "inv", "2026-12-12");
    // Any refusal turns the whole text into errors, and no entry is returned.
    ASSERT_TRUE(std::holds_alternative<InventoryErrors>(result));
    EXPECT_EQ(std::get<InventoryErrors>(result).messages, c.messages);
  }
}

#ifdef _WIN32
// Some file name rules apply only when built for Windows; the test below checks them only there.
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// With the fleet's own receiver, a file name the receiver would refuse, or
// one that would overwrite, hide or be taken for another file in DIR,
// refuses the inventory before anything is sent. Without it the names go
// to another server, whose rules are its own: they are taken as before.
TEST(Inventory, WhenReceivingRefusesNamesTheReceiverWouldRefuseOrThatCollide) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> messages;
    // Set for rules that only a Windows build enforces.
    bool onlyOnWindows = false;
  };
  // The checks work on path components and ignore letter case. "A" and "a/b" clash because a must
  // be a directory while another switch writes the file A. A ".git", temporary-file or lock name
  // is refused however it is cased. In the last shared case, sw2's "b" and sw4 pass, so the list
  // holds just the two failing lines.
  const Case cases[] = {
      {"absolute",
       "sw1 c /etc/sw1.cfg\n",
       {"inv:1: file name /etc/sw1.cfg cannot be received: absolute file name"}},
      {"parent component",
       "sw1 c ../sw1.cfg\n",
       {"inv:1: file name ../sw1.cfg cannot be received: \"..\" component in file name"}},
      {"parent component from the agent",
       "sw1 c {agent}/../../x.cfg\n",
       {"inv:1: file name sw1/../../x.cfg cannot be received: \"..\" component in file name"}},
      {"dot component",
       "sw1 c ./sw1.cfg\n",
       {"inv:1: file name ./sw1.cfg cannot be received: \".\" component in file name"}},
      {"double slash",
       "sw1 c a//b.cfg\n",
       {"inv:1: file name a//b.cfg cannot be received: empty component in file name"}},
      {"trailing slash",
       "sw1 c dir/\n",
       {"inv:1: file name dir/ cannot be received: empty component in file name"}},
      {"backslash",
       "sw1 c a\\b.cfg\n",
       {"inv:1: file name a\\b.cfg cannot be received: backslash in file name"}},
      {"a file where another needs a directory",
       "sw1 c a\nsw2 c a/b\n",
       {"inv:2: file name a/b needs a directory a, which is the file of line 1"}},
      {"a directory where another is a file",
       "sw1 c a/b\nsw2 c a\n",
       {"inv:2: file name a is a directory of the file of line 1 (a/b)"}},
      {"deeper",
       "sw1 c x/y/z.cfg\nsw2 c other\nsw3 c x/y\n",
       {"inv:3: file name x/y is a directory of the file of line 1 (x/y/z.cfg)"}},
      {"file and directory differing in case",
       "sw1 c A\nsw2 c a/b\n",
       {"inv:2: file name a/b needs a directory a, which is the file of line 1"}},
      {"duplicates differing in case",
       "sw1 c SW1.cfg\nsw2 c sw1.cfg\n",
       {"inv:2: file name sw1.cfg is also the file of line 1 when case is ignored (SW1.cfg)"}},
      {"exact duplicates as before",
       "sw1 c same.cfg\nsw2 c same.cfg\n",
       {"inv:2: file name same.cfg is also the file of line 1"}},
      {"the repository's metadata",
       "sw1 c .git/hooks/post-commit\n",
       {"inv:1: file name .git/hooks/post-commit would be written into the git repository's "
        ".git"}},
      {"the repository's metadata in another case",
       "sw1 c .Git/config\n",
       {"inv:1: file name .Git/config would be written into the git repository's .git"}},
      {"a .git further down",
       "sw1 c site/.git/config\n",
       {"inv:1: file name site/.git/config would be written into the git repository's .git"}},
      {"a receiver temporary",
       "sw1 c .sw2.cfg.part-0123456789ab\n",
       {"inv:1: file name .sw2.cfg.part-0123456789ab has the form of the receiver's temporary "
        "files"}},
      {"a receiver temporary in a directory, upper case digits",
       "sw1 c site/.x.part-ABCDEF012345\n",
       {"inv:1: file name site/.x.part-ABCDEF012345 has the form of the receiver's temporary "
        "files"}},
      {"the run lock",
       "sw1 c .cfgsnap-fleet.lock\n",
       {"inv:1: file name .cfgsnap-fleet.lock is the run lock's file"}},
      {"the run lock in another case",
       "sw1 c .CfgSnap-Fleet.LOCK\n",
       {"inv:1: file name .CfgSnap-Fleet.LOCK is the run lock's file"}},
      {"every refusal is listed",
       "sw1 c /a\nsw2 c b\nsw3 c B\nsw4 c ok.cfg\n",
       {"inv:1: file name /a cannot be received: absolute file name",
        "inv:3: file name B is also the file of line 2 when case is ignored (b)"}},
      {"a device name on Windows",
       "sw1 c con.cfg\n",
       {"inv:1: file name con.cfg cannot be received: device name in file name"},
       true},
      {"a stream on Windows",
       "sw1 c a:b\n",
       {"inv:1: file name a:b cannot be received: character not allowed in a Windows file name"},
       true},
      {"a trailing dot on Windows",
       "sw1 c sw1.\n",
       {"inv:1: file name sw1. cannot be received: component ending in a dot or a space"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the receiving flag, only the exact duplicate is refused; every other name in the
    // table is taken as it is.
    const InventoryResult notReceiving = parseInventory(c.text, "inv", "2026-12-12");
    const bool sameFile = c.text == "sw1 c same.cfg\nsw2 c same.cfg\n";
    EXPECT_EQ(std::holds_alternative<InventoryErrors>(notReceiving), sameFile);
    // The fourth argument turns on the receiver's file name rules.
    const InventoryResult result = parseInventory(c.text, "inv", "2026-12-12", true);
    // On other systems the Windows-only names are taken as they are, so the entries must come
    // back.
    if (c.onlyOnWindows && !kWindows) {
      EXPECT_TRUE(std::holds_alternative<std::vector<InventoryEntry>>(result));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<InventoryErrors>(result));
    EXPECT_EQ(std::get<InventoryErrors>(result).messages, c.messages);
  }
}

TEST(Inventory, WhenReceivingTakesNamesThatOnlyLookLikeRefusedOnes) {
  // Each text is near a refused form but outside it. "a" and "ab/c" share no component. "a.b" is
  // not the directory "a". {date}/{agent} expands to different names. ".gitignore", ".github",
  // "git" and "x.git" are not ".git". A temporary needs a leading dot and exactly 12 hex digits at
  // the end, so 13 digits, no dot, the letter g, 11 digits or a suffix all fall outside it. The
  // lock name is refused only at the top level and only as the whole name.
  const char* const texts[] = {
      "sw1 c sw1.cfg\n",
      "sw1 c site/a.cfg\nsw2 c site/b.cfg\n",
      "sw1 c a\nsw2 c ab/c\n",
      "sw1 c a.b\nsw2 c a/b\n",
      "sw1 c {date}/{agent}.cfg\nsw2 c {date}/{agent}.cfg\n",
      "sw1 c .gitignore\nsw2 c .github/x\nsw3 c git/config\nsw4 c x.git/y\n",
      "sw1 c .x.part-0123456789abc\nsw2 c x.part-0123456789ab\nsw3 c .x.part-0123456789ag\n",
      "sw1 c .x.part-0123456789a\nsw2 c .x.part-0123456789ab.cfg\n",
      "sw1 c site/.cfgsnap-fleet.lock\nsw2 c .cfgsnap-fleet.lock.cfg\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const InventoryResult result = parseInventory(text, "inv", "2026-12-12", true);
    ASSERT_TRUE(std::holds_alternative<std::vector<InventoryEntry>>(result))
        << std::get<InventoryErrors>(result).messages.front();
  }
}

// "@NAME" names a profile: the line keeps no community of its own, and a
// name that no profile has, or any "@NAME" without --profiles, refuses the
// inventory with the line.
TEST(Inventory, AProfileNameTakesThePlaceOfTheCommunity) {
  // Only the profile names are looked up here; the other Profile values play no part in these
  // checks.
  ProfileSet profiles;
  profiles.emplace("campus", Profile{"campus", SnmpVersion::kV2c, "TOPSECRET",
                                     save::MethodKind::kAuto, std::nullopt, 1});
  profiles.emplace("core-2", Profile{"core-2", SnmpVersion::kV1, "other",
                                     save::MethodKind::kCopyTable, 1161, 4});
  // The fifth argument points to the known profiles.
  const InventoryResult result = parseInventory(
      "10.1.1.1 @campus core/{agent}.cfg\nsw2 plain\nsw3 @core-2\n", "inv", "2026-12-12", false,
      &profiles);
  ASSERT_TRUE(std::holds_alternative<std::vector<InventoryEntry>>(result))
      << std::get<InventoryErrors>(result).messages.front();
  const auto& entries = std::get<std::vector<InventoryEntry>>(result);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].profile, "campus");
  // A line that names a profile keeps an empty community of its own.
  EXPECT_EQ(entries[0].community, "");
  // {agent} still expands to the line's agent when a profile is named.
  EXPECT_EQ(entries[0].fileName, "core/10.1.1.1.cfg");
  EXPECT_EQ(entries[1].profile, "");
  EXPECT_EQ(entries[1].community, "plain");
  EXPECT_EQ(entries[2].profile, "core-2");
  // Without a third field, the default file name comes from the agent as usual.
  EXPECT_EQ(entries[2].fileName, "sw3.cfg");

  struct Case {
    const char* name;
    std::string text;
    // A null pointer stands for a run with no --profiles file.
    const ProfileSet* profiles;
    std::vector<std::string> messages;
  };
  // Profile names must match exactly, case included. A name with a control character is not
  // repeated in the message. A name of 65 characters is refused before any lookup, since 64 is the
  // limit.
  const Case cases[] = {
      {"unknown profile", "sw1 c\nsw2 @campsu\n", &profiles, {"inv:2: unknown profile campsu"}},
      {"names differ in case", "sw1 @Campus\n", &profiles, {"inv:1: unknown profile Campus"}},
      {"no --profiles",
       "sw1 @campus\n",
       nullptr,
       {"inv:1: profile campus named, but no --profiles file was given"}},
      {"@ alone", "sw1 @\n", &profiles, {"inv:1: @ names no profile"}},
      {"a control character in the name is not echoed",
       "sw1 @ca\x1bmpus\n",
       &profiles,
       {"inv:1: profile name holds a control character"}},
      {"a name longer than any profile's",
       "sw1 @" + std::string(65, 'p') + "\n",
       &profiles,
       {"inv:1: profile name is over 64 characters (65)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InventoryResult refused = parseInventory(c.text, "inv", "2026-12-12", false, c.profiles);
    ASSERT_TRUE(std::holds_alternative<InventoryErrors>(refused));
    EXPECT_EQ(std::get<InventoryErrors>(refused).messages, c.messages);
  }
}

}  // namespace
}  // namespace cfgsnap::fleet
