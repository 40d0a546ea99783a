// The HTML page: what it shows of a report, and that nothing a peer sent
// can become markup or script in it.
#include "fleet/html_report.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace cfgsnap::fleet {
namespace {

using Json = nlohmann::ordered_json;

// Builds one switch of the report in the shape htmlReport reads. Start and end are fixed 2.5 s
// apart, which gives the "2.500" duration cell checked below. "upload" is always present, null
// when none is passed.
Json entry(const std::string& agent, const std::string& file, const std::string& outcome,
           const std::string& text, Json upload = nullptr, Json changed = nullptr) {
  Json e = {{"agent", agent},
            {"fileName", file},
            {"outcome", outcome},
            {"result", nullptr},
            {"text", text},
            {"start", "2026-12-13T01:00:00.000Z"},
            {"end", "2026-12-13T01:00:02.500Z"},
            {"polls", 2},
            {"upload", std::move(upload)}};
  // "changed" is added only when a value is passed, so a row built without one has no such field
  // at all.
  if (!changed.is_null()) e["changed"] = changed;
  return e;
}

// A report with two saved switches (sw1 changed, sw2 unchanged) and one failed switch with no
// upload. The counts are written in directly, so the page must show them as given, zero included.
Json sampleReport() {
  Json report;
  report["start"] = "2026-12-13T01:00:00.000Z";
  report["end"] = "2026-12-13T01:00:03.000Z";
  report["wallSeconds"] = 3.0;
  report["interrupted"] = false;
  report["counts"] = {{"saved", 2}, {"failed", 1}, {"no-answer", 0}};
  report["switches"] = Json::array({
      entry("10.0.0.1", "core/sw1.cfg", "saved", "Config saved", {{"size", 1234}}, true),
      entry("10.0.0.2", "core/sw2.cfg", "saved", "Config saved", {{"size", 99}}, false),
      entry("10.0.0.3", "core/sw3.cfg", "failed", "TFTP timeout"),
  });
  report["history"] = {{"commit", "abc123"}, {"error", nullptr}};
  return report;
}

// Each search starts one past the last hit, so overlapping matches are counted too.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

TEST(HtmlReport, ShowsTheCountsEveryRowAndTheChangedSwitchsDiff) {
  // The second argument holds the diffs, keyed by file name; only sw1's file has one here.
  const std::string page = htmlReport(
      sampleReport(), {{"core/sw1.cfg", "@@ -1,2 +1,2 @@\n hostname sw1\n-old line\n+new line\n"}});
  EXPECT_NE(page.find("<b>2</b>saved</span>"), std::string::npos);
  EXPECT_NE(page.find("<b>1</b>failed</span>"), std::string::npos);
  EXPECT_NE(page.find("<b>0</b>no-answer</span>"), std::string::npos);
  // One table row per switch, three in all.
  EXPECT_EQ(occurrences(page, "<tr data-index="), 3u);
  // 1234 comes from sw1's upload size; data-sort carries the same figure, so the column sorts by
  // number and not by text.
  EXPECT_NE(page.find("<td class=\"n\" data-sort=\"1234\">1234</td>"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"n\" data-sort=\"2.500\">2.500</td>"), std::string::npos);
  // Each diff line's class follows its first character: "@@" starts a hunk, "-" a deletion, "+" an
  // addition and a space a context line.
  EXPECT_NE(page.find("<span class=\"hunk\">@@ -1,2 +1,2 @@</span>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"del\">-old line</span>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"add\">+new line</span>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"ctx\"> hostname sw1</span>"), std::string::npos);
  // Only the changed switch gets a diff section.
  EXPECT_EQ(occurrences(page, "<div class=\"diff\">"), 1u);
  EXPECT_NE(page.find("Commit <code>abc123</code>"), std::string::npos);
}

TEST(HtmlReport, AChangedSwitchWithoutADiffSaysSo) {
  const std::string page = htmlReport(sampleReport(), {});
  // sw1 is marked changed but no diff is passed for its file, so the page must say so rather than
  // show an empty section.
  EXPECT_NE(page.find("No difference recorded in the commit."), std::string::npos);
}

TEST(HtmlReport, ACutOrBinaryDiffIsMarked) {
  // The diff's third and fourth values are flags: here only the fourth is set, which the page
  // marks as cut short; below only the third is set, which it shows as a binary change.
  const std::string cut =
      htmlReport(sampleReport(), {{"core/sw1.cfg", "@@ -1 +1 @@\n-a\n+b\n", false, true}});
  EXPECT_NE(cut.find("diff cut short"), std::string::npos);
  const std::string binary = htmlReport(sampleReport(), {{"core/sw1.cfg", "", true, false}});
  EXPECT_NE(binary.find("Binary file changed"), std::string::npos);
}

// Texts that came from a switch or a peer, in every place the page shows
// one: none may open an element, close an attribute or run a script.
TEST(HtmlReport, TextsFromTheNetworkAreEscapedEverywhere) {
  // Holds a tag, both quote kinds each followed by an attribute, an escape byte and a text that
  // already looks escaped.
  const std::string hostile = "<script>alert(1)</script>\"' onload=x \x1b[31m&amp;";
  Json report = sampleReport();
  // The same text is used as agent, file name and message, and the row is marked changed so that
  // its diff is shown too.
  report["switches"] = Json::array({entry(hostile, hostile, "saved", hostile, nullptr, true)});
  report["counts"] = {{"saved", 1}};
  // No commit, so the history's error text is what the page shows.
  report["history"] = {{"commit", nullptr}, {"error", hostile}};
  const std::string page = htmlReport(report, {{hostile, "@@ -1 +1 @@\n+" + hostile + "\n"}});
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("\" onload"), std::string::npos);
  EXPECT_EQ(page.find("' onload"), std::string::npos);
  EXPECT_EQ(page.find('\x1b'), std::string::npos);
  // "&amp;" must become "&amp;amp;": text that already looks escaped is escaped again, not passed
  // through.
  EXPECT_NE(page.find("&amp;amp;"), std::string::npos);
  // The escape byte appears as the four characters \x1B, so no raw control byte reaches the page.
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39; onload=x \\x1B[31m"),
            std::string::npos);
  // The page's own script is the only one.
  EXPECT_EQ(occurrences(page, "<script>"), 1u);
}

TEST(HtmlReport, IllFormedUtf8IsShownEscapedAndThePageStaysUtf8) {
  Json report = sampleReport();
  // Bytes 0xFF and 0xFE are not valid UTF-8 on their own.
  report["switches"][0]["text"] = std::string("bad \xff\xfe end");
  const std::string page = htmlReport(report, {});
  // The bad bytes are written out as \xFF\xFE text, and no raw 0xFF is left in the page.
  EXPECT_NE(page.find("bad \\xFF\\xFE end"), std::string::npos);
  EXPECT_EQ(page.find('\xff'), std::string::npos);
}

TEST(HtmlReport, ThePageFetchesNothing) {
  const std::string page = htmlReport(sampleReport(), {{"core/sw1.cfg", "@@ -1 +1 @@\n+x\n"}});
  // The page's content security policy lets nothing load from outside and allows only its own
  // inline style and script.
  EXPECT_NE(page.find("content=\"default-src 'none'; style-src 'unsafe-inline'; "
                      "script-src 'unsafe-inline'\""),
            std::string::npos);
  // Matches any src or href attribute, any CSS url( or @import, and any http or https link, in any
  // letter case.
  const std::regex reference(R"((src|href)\s*=|url\(|@import|https?:)", std::regex::icase);
  EXPECT_FALSE(std::regex_search(page, reference));
}

TEST(HtmlReport, MissingOrOddlyTypedFieldsGiveEmptyCellsNotAFailure) {
  Json report;
  // The agent is a number, polls a string and upload a string, while every other field is missing.
  report["switches"] = Json::array({Json{{"agent", 5}, {"polls", "x"}, {"upload", "y"}}});
  const std::string page = htmlReport(report, {});
  // The bad row is still drawn and the page is still finished.
  EXPECT_EQ(occurrences(page, "<tr data-index="), 1u);
  EXPECT_NE(page.find("</html>"), std::string::npos);
}

}  // namespace
}  // namespace cfgsnap::fleet
