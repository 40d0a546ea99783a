// html_report.h: htmlReport, a run of cfgsnap-fleet as one self-contained
// HTML page (--html).
//
// The page is built from the run's JSON report (reportJson), so that it
// says exactly what the report says, and from the changes of the run's
// commit:
//   - the counts per outcome, each coloured by its outcome;
//   - a table of every switch (agent, file, outcome, text, polls, size,
//     seconds, changed) that sorts on a click on a column heading and
//     filters on a text and an outcome;
//   - for each changed switch, its diff against the commit before, added
//     and removed lines coloured.
// It loads nothing: no script, style, font or image comes from elsewhere,
// and its Content-Security-Policy forbids any fetch, so opening the page
// from a mail or a share contacts no server.
//
// Every text of the report and every diff line may hold what a switch or
// a peer sent: each goes through printableText (control octets and
// ill-formed UTF-8 shown as \xHH) and is then escaped for HTML, so no
// octet from the network can end an element or an attribute, or run a
// script. The sorting and filtering script reads the cells' text and
// data-sort attributes only, never HTML from the network.
//
// The page also applies a sort and a filter given in its address's
// fragment: #sort=COLUMN or #sort=COLUMN:desc, and filter=TEXT or
// outcome=NAME, joined with '&' (for a link to a view, and for tests).
//
// Nothing fails but memory.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace cfgsnap::fleet {

// What the run's commit changed in one file (see history::commitDiff).
struct ChangeDiff {
  std::string path;  // Relative to the receive directory, as the report's fileName.
  std::string text;  // Unified diff hunks.
  bool binary = false;
  bool truncated = false;
};

std::string htmlReport(const nlohmann::ordered_json& report, const std::vector<ChangeDiff>& diffs);

}  // namespace cfgsnap::fleet
