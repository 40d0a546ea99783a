// Tests that the manual page names every outcome cfgsnap can report, as the
// program prints it, so that the page and the program cannot drift apart.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "save/save_result.h"

namespace cfgsnap::save {
namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page's text with the roff escapes that may sit inside a printed text
// resolved: font changes and zero-width marks vanish, \- is a hyphen and \e
// a backslash. Request and macro names stay, which is harmless here.
std::string plainText(std::string_view roff) {
  std::string plain;
  for (std::size_t i = 0; i < roff.size(); ++i) {
    if (roff[i] != '\\' || i + 1 == roff.size()) {
      plain += roff[i];
      continue;
    }
    const char next = roff[++i];
    if (next == '-') {
      plain += '-';
    } else if (next == 'e') {
      plain += '\\';
    } else if (next == '&') {
    } else if (next == 'f' && i + 1 < roff.size()) {
      ++i;
      if (roff[i] == '(' && i + 2 < roff.size()) i += 2;
    } else {
      plain += '\\';
      plain += next;
    }
  }
  return plain;
}

// Whether `text` is one whole line of the page, after the macro that sets
// it in bold (.B) or alone.
bool hasLine(const std::string& page, std::string_view text) {
  std::istringstream lines(page);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == text || line == ".B " + std::string(text)) return true;
  }
  return false;
}

TEST(ManPageTest, NamesEveryOutcomeAsPrinted) {
  const std::string page = plainText(readFile(CFGSNAP_MAN_PAGE));
  ASSERT_FALSE(page.empty()) << "cannot read " << CFGSNAP_MAN_PAGE;
  const auto outcomes = allOutcomeTexts();
  ASSERT_GE(outcomes.size(), 25u);
  for (const ResultTexts& texts : outcomes) {
    std::string_view console = texts.console;
    ASSERT_TRUE(console.ends_with('\n'));
    console.remove_suffix(1);
    SCOPED_TRACE(std::string(console));
    EXPECT_TRUE(hasLine(page, console)) << "the console text is not a line of the page";
    // The log ending of a saved configuration is the start of a longer line.
    const std::string_view logEnding = texts.logEnding;
    if (console == "Configuration saved successfully") {
      EXPECT_NE(page.find(std::string(logEnding) + " to TFTP server"), std::string::npos);
    } else if (logEnding != console) {
      EXPECT_TRUE(hasLine(page, logEnding)) << "the log ending is not a line of the page";
    }
  }
}

TEST(ManPageTest, CarriesTheProgramVersion) {
  const std::string page = readFile(CFGSNAP_MAN_PAGE);
  EXPECT_NE(page.find("\n.TH CFGSNAP 1 "), std::string::npos);
  EXPECT_NE(page.find(" \"cfgsnap " CFGSNAP_VERSION "\" "), std::string::npos)
      << "the .TH line names another version than the project's " CFGSNAP_VERSION;
  EXPECT_NE(page.find("\nCfgsnap v" CFGSNAP_VERSION "\n"), std::string::npos)
      << "the console example shows another banner";
}

}  // namespace
}  // namespace cfgsnap::save
