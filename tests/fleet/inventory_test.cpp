// Tests of the inventory: what a line becomes, and every reason a whole
// inventory is refused.
#include "fleet/inventory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cfgsnap::fleet {
namespace {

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
    const InventoryResult result = parseInventory(c.text, "inv", "2026-12-12");
    ASSERT_TRUE(std::holds_alternative<std::vector<InventoryEntry>>(result))
        << std::get<InventoryErrors>(result).messages.front();
    const auto& entries = std::get<std::vector<InventoryEntry>>(result);
    ASSERT_EQ(entries.size(), c.entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].agent, c.entries[i].agent);
      EXPECT_EQ(entries[i].community, c.entries[i].community);
      EXPECT_EQ(entries[i].fileName, c.entries[i].fileName);
      EXPECT_EQ(entries[i].line, c.entries[i].line);
    }
  }
}

TEST(Inventory, RefusesTheWholeTextWithEveryReasonAndItsLine) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> messages;
  };
  const std::string over29(30, 'a');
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
    ASSERT_TRUE(std::holds_alternative<InventoryErrors>(result));
    EXPECT_EQ(std::get<InventoryErrors>(result).messages, c.messages);
  }
}

}  // namespace
}  // namespace cfgsnap::fleet
