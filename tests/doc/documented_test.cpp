// Tests that the guides and manual pages document every option of
// cfgsnap-fleet and every outcome either tool can report, so that moving
// text between the README, the guides in doc/ and the pages loses nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <variant>

#include "fleet/options.h"
#include "fleet/report.h"
#include "save/save_result.h"

namespace cfgsnap::doc {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// roff's escapes that sit inside option names and texts: \- is a hyphen,
// \e a backslash, \& and font changes vanish.
std::string plainRoff(const std::string& roff) {
  std::string plain = std::regex_replace(roff, std::regex(R"(\\f(\(..|.))"), "");
  plain = std::regex_replace(plain, std::regex(R"(\\&)"), "");
  plain = std::regex_replace(plain, std::regex(R"(\\-)"), "-");
  return std::regex_replace(plain, std::regex(R"(\\e)"), "\\");
}

// The README and every guide in doc/.
std::string guides() {
  const fs::path source = CFGSNAP_SOURCE_DIR;
  std::string text = readFile(source / "README.md");
  for (const fs::directory_entry& entry : fs::directory_iterator(source / "doc")) {
    if (entry.path().extension() == ".md") text += "\n" + readFile(entry.path());
  }
  return text;
}

std::string fleetPage() {
  return plainRoff(readFile(fs::path(CFGSNAP_SOURCE_DIR) / "doc" / "cfgsnap-fleet.1"));
}

std::set<std::string> fleetOptions() {
  const char* argv[] = {"cfgsnap-fleet", "--help"};
  const fleet::OptionsResult result = fleet::parseOptions(2, argv);
  const auto* exit = std::get_if<fleet::OptionsExit>(&result);
  EXPECT_NE(exit, nullptr);
  std::set<std::string> options;
  if (exit == nullptr) return options;
  const std::regex option(R"(--[a-z][a-z0-9-]*)");
  for (std::sregex_iterator it(exit->text.begin(), exit->text.end(), option), end; it != end;
       ++it) {
    options.insert(it->str());
  }
  return options;
}

// Every outcome name the report can give: an empty run's counts list them
// all, the receiver's and the history's included.
std::set<std::string> fleetOutcomeNames() {
  fleet::FleetOptions options;
  options.receiveDir = "configs";
  options.git = true;
  fleet::RunFacts facts;
  facts.receiving = true;
  facts.history = fleet::HistoryFacts{};
  const nlohmann::ordered_json report = fleet::reportJson(options, facts, {});
  std::set<std::string> names;
  for (const auto& [name, count] : report["counts"].items()) names.insert(name);
  return names;
}

TEST(Documented, EveryOptionOfTheFleetIsInItsPageAndInAGuide) {
  const std::string page = fleetPage();
  const std::string text = guides();
  const std::set<std::string> options = fleetOptions();
  ASSERT_GE(options.size(), 10u);
  for (const std::string& option : options) {
    SCOPED_TRACE(option);
    // As a whole word: --git must not be found only inside --git-push.
    const std::regex word(option + R"((?![a-z0-9-]))");
    EXPECT_TRUE(std::regex_search(page, word)) << "not in doc/cfgsnap-fleet.1";
    EXPECT_TRUE(std::regex_search(text, word)) << "not in the README or a guide in doc/";
  }
}

TEST(Documented, EveryOutcomeNameOfTheFleetIsInItsPageAndInAGuide) {
  const std::string page = fleetPage();
  const std::string text = guides();
  const std::set<std::string> names = fleetOutcomeNames();
  ASSERT_GE(names.size(), 10u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_NE(page.find(name), std::string::npos) << "not in doc/cfgsnap-fleet.1";
    EXPECT_NE(text.find(name), std::string::npos) << "not in the README or a guide in doc/";
  }
}

TEST(Documented, EveryOutcomeTextIsInAGuideOrAPage) {
  const std::string all = guides() + fleetPage() +
                          plainRoff(readFile(fs::path(CFGSNAP_SOURCE_DIR) / "doc" / "cfgsnap.1"));
  for (const save::ResultTexts& texts : save::allOutcomeTexts()) {
    std::string console = texts.console;
    if (!console.empty() && console.back() == '\n') console.pop_back();
    SCOPED_TRACE(console);
    EXPECT_NE(all.find(console), std::string::npos);
  }
}

}  // namespace
}  // namespace cfgsnap::doc
