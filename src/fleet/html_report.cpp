/*
 * Builds the whole page as one string from the report's JSON and the commit's diffs: run facts,
 * outcome counts, a switch table laid out by kColumns, a diff section for each switch marked
 * changed, then the inline style and script. Every text from the report or a diff goes through
 * shown, and outcome names used as classes go through outcomeClass. Each row carries data-index
 * and data-outcome, and numeric cells carry data-sort; kScript reads only these and the cells'
 * text to sort and filter. Missing or wrongly typed report fields give empty or zero output, never
 * an exception from here.
 */
#include "fleet/html_report.h"

#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string_view>

#include "fleet/network_text.h"

namespace cfgsnap::fleet {

namespace {

using Json = nlohmann::ordered_json;

// Escapes for element content and quoted attribute values alike.
void appendEscaped(std::string& out, std::string_view text) {
  // Both quote characters are escaped, so the result fits an attribute quoted either way; "a<b"
  // becomes "a&lt;b".
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// A report text as the page shows it: printable first (it may hold what a
// peer sent), then escaped.
std::string shown(std::string_view text) {
  std::string out;
  // Escaping comes last, so whatever printableText produces is itself escaped before it reaches
  // the page.
  appendEscaped(out, printableText(text));
  return out;
}

std::string stringOf(const Json& value) {
  // Anything but a string, including a missing field (null), reads as empty, so a bad field gives
  // an empty cell rather than an exception.
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The outcome name as a CSS class: only the letters and hyphens of the
// names the tool gives, so no name can reach outside the attribute.
std::string outcomeClass(std::string_view name) {
  // "no-answer" gives "o-no-answer", which kStyle colours; "Saved" gives "o-_aved", which no rule
  // matches, so it keeps the default look; an empty name gives "o-".
  std::string out = "o-";
  for (const char c : name) {
    out += ((c >= 'a' && c <= 'z') || c == '-') ? c : '_';
  }
  return out;
}

// Milliseconds since the epoch of the report's yyyy-mm-ddThh:mm:ss.mmmZ.
std::optional<std::int64_t> millisecondsOf(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
  // All seven fields must parse or there is no time. "1970-01-02T00:00:01.500Z" gives 86400000 +
  // 1000 + 500 = 87401500.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &year, &month, &day, &hour, &minute,
                  &second, &milli) != 7) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // Rejects dates such as month 13 or February 30.
  if (!date.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days{date}.time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(days).count() +
         ((hour * 60 + minute) * 60 + second) * std::int64_t{1000} + milli;
}

// A count or a size: the report writes them unsigned, but any
// non-negative integer reads the same.
std::optional<std::uint64_t> countOf(const Json& value) {
  // The JSON parser stores a non-negative literal as unsigned, but a value built in code may be
  // signed; negatives and floats give nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

std::string number(double value, const char* format) {
  char text[64];
  // With "%.3f", 1.5 becomes "1.500"; 64 characters are ample for the values passed here.
  std::snprintf(text, sizeof text, format, value);
  return text;
}

constexpr std::string_view kStyle = R"(
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222;background:#fafafa}
h1{font-size:1.4em;margin:0 0 .3em}h2{font-size:1.15em;margin:1.6em 0 .5em}
.facts{color:#555;margin-bottom:1em}
.counts{display:flex;flex-wrap:wrap;gap:.5em;margin:.5em 0 1em}
.count{padding:.35em .8em;border-radius:1em;background:#ddd;font-weight:600}
.count b{font-size:1.2em;margin-right:.3em}
.o-saved{background:#c8ecc9;color:#17521a}
.o-failed,.o-refused,.o-no-file,.o-suspect{background:#f6c6c3;color:#7a1610}
.o-no-answer,.o-not-confirmed,.o-in-progress,.o-unknown-result{background:#fbe3b5;color:#6b4300}
.o-interrupted,.o-not-started{background:#dcdcdc;color:#444}
.tools{margin:.5em 0}.tools input,.tools select{font:inherit;padding:.2em .4em}
table{border-collapse:collapse;background:#fff;width:100%}
th,td{border:1px solid #ddd;padding:.25em .5em;text-align:left;vertical-align:top}
th{background:#eee;cursor:pointer;user-select:none;white-space:nowrap}
th[aria-sort=ascending]::after{content:" \25B2"}th[aria-sort=descending]::after{content:" \25BC"}
td.n{text-align:right;font-variant-numeric:tabular-nums}
td.outcome span{padding:0 .4em;border-radius:.3em}
.diff{margin:0 0 1.2em}.diff h3{font-size:1em;margin:.8em 0 .3em;font-family:monospace}
pre{background:#fff;border:1px solid #ddd;padding:.4em;overflow-x:auto;margin:0}
pre span{display:block;white-space:pre}
.add{background:#e6ffec;color:#116329}.del{background:#ffebe9;color:#82071e}
.hunk{color:#6639ba;background:#f3f0ff}.note{color:#666;font-style:italic}
)";

// Rows compare by data-sort when present, else by text; equal keys fall back to data-index, so
// ties keep the report's order. Empty numeric keys count as -Infinity and sort first when
// ascending. A second click on the same heading reverses the order, and the fragment is applied
// once at load, before the first filter.
constexpr std::string_view kScript = R"(
(function () {
  var table = document.getElementById('switches');
  var body = table.tBodies[0];
  var heads = Array.prototype.slice.call(table.tHead.rows[0].cells);
  var text = document.getElementById('filter');
  var outcome = document.getElementById('outcome');
  var sortColumn = -1, descending = false;
  function key(row, i) {
    var cell = row.cells[i];
    return cell.hasAttribute('data-sort') ? cell.getAttribute('data-sort') : cell.textContent;
  }
  function sortBy(i, down) {
    var numeric = heads[i].getAttribute('data-type') === 'number';
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      var x = key(a, i), y = key(b, i), r;
      if (numeric) {
        x = x === '' ? -Infinity : Number(x);
        y = y === '' ? -Infinity : Number(y);
        r = x < y ? -1 : x > y ? 1 : 0;
      } else {
        r = x.localeCompare(y);
      }
      if (down) r = -r;
      return r !== 0 ? r : Number(a.getAttribute('data-index')) - Number(b.getAttribute('data-index'));
    });
    rows.forEach(function (row) { body.appendChild(row); });
    heads.forEach(function (head) { head.removeAttribute('aria-sort'); });
    heads[i].setAttribute('aria-sort', down ? 'descending' : 'ascending');
    sortColumn = i;
    descending = down;
  }
  function filter() {
    var wanted = text.value.toLowerCase(), kind = outcome.value, shown = 0;
    Array.prototype.forEach.call(body.rows, function (row) {
      var keep = (!kind || row.getAttribute('data-outcome') === kind) &&
                 (!wanted || row.textContent.toLowerCase().indexOf(wanted) >= 0);
      row.hidden = !keep;
      if (keep) shown++;
    });
    document.getElementById('shown').textContent = String(shown);
  }
  heads.forEach(function (head, i) {
    head.addEventListener('click', function () { sortBy(i, sortColumn === i ? !descending : false); });
  });
  text.addEventListener('input', filter);
  outcome.addEventListener('change', filter);
  location.hash.slice(1).split('&').forEach(function (part) {
    var at = part.indexOf('=');
    if (at < 0) return;
    var name = part.slice(0, at), value = decodeURIComponent(part.slice(at + 1));
    if (name === 'sort') {
      var pieces = value.split(':');
      var i = heads.findIndex(function (head) { return head.getAttribute('data-key') === pieces[0]; });
      if (i >= 0) sortBy(i, pieces[1] === 'desc');
    } else if (name === 'filter') {
      text.value = value;
    } else if (name === 'outcome') {
      outcome.value = value;
    }
  });
  filter();
  document.body.setAttribute('data-ready', '1');
})();
)";

struct Column {
  std::string_view key;
  std::string_view title;
  bool numeric;
};
// The key is what #sort= names in the fragment; numeric gives data-type="number", so the script
// compares numbers rather than text.
constexpr Column kColumns[] = {
    {"agent", "Agent", false},   {"file", "File", false},  {"outcome", "Outcome", false},
    {"text", "Text", false},     {"polls", "Polls", true}, {"size", "Size", true},
    {"seconds", "Seconds", true}, {"changed", "Changed", false},
};

// The content goes in as it is, so callers pass HTML already made safe; only the sort key is
// escaped here. A numeric cell always gets data-sort, even an empty one.
void appendCell(std::string& out, const std::string& content, const std::string& sortKey = {},
                bool numeric = false) {
  out += numeric ? "<td class=\"n\"" : "<td";
  if (!sortKey.empty() || numeric) {
    out += " data-sort=\"";
    appendEscaped(out, sortKey);
    out += '"';
  }
  out += '>';
  out += content;
  out += "</td>";
}

void appendDiff(std::string& out, const ChangeDiff& diff) {
  out += "<pre>";
  if (diff.binary) {
    out += "<span class=\"note\">Binary file changed</span>";
  }
  std::string_view rest = diff.text;
  // A trailing newline ends the loop without an empty span. "@@" is checked before '+' and '-', so
  // "@@ -1 +1 @@" is a hunk; a line starting with a space is "ctx", which has no style rule.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const char* kind = line.starts_with("@@")  ? "hunk"
                       : line.starts_with('+') ? "add"
                       : line.starts_with('-') ? "del"
                       : line.starts_with('\\') ? "note"
                                                 : "ctx";
    out += "<span class=\"";
    out += kind;
    out += "\">";
    out += shown(line);
    out += "</span>";
  }
  if (diff.truncated) {
    out += "<span class=\"note\">(diff cut short: too long to show)</span>";
  }
  out += "</pre>";
}

}  // namespace

std::string htmlReport(const Json& report, const std::vector<ChangeDiff>& diffs) {
  std::string out;
  // Only a first guess; the string grows past it as needed.
  out.reserve(16 * 1024);
  // value with a null default gives null for a missing key, which stringOf turns into "".
  const std::string start = stringOf(report.value("start", Json()));
  // default-src 'none' with only inline style and script allowed is what keeps the page from
  // fetching anything.
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>cfgsnap-fleet run ";
  out += shown(start);
  out += "</title><style>";
  out += kStyle;
  out += "</style></head><body>\n<h1>cfgsnap-fleet run</h1><div class=\"facts\">Started ";
  out += shown(start);
  out += ", ended ";
  out += shown(stringOf(report.value("end", Json())));
  const Json wall = report.value("wallSeconds", Json());
  // Shown only when the report holds a number, to three decimals.
  if (wall.is_number()) out += ", " + number(wall.get<double>(), "%.3f") + " s";
  if (report.value("interrupted", false)) out += ", <b>interrupted</b>";
  const Json history = report.value("history", Json());
  // A commit id wins over an error; with neither, the run changed nothing to commit.
  if (history.is_object()) {
    const std::string commit = stringOf(history.value("commit", Json()));
    const std::string error = stringOf(history.value("error", Json()));
    if (!commit.empty()) out += ". Commit <code>" + shown(commit) + "</code>";
    else if (!error.empty()) out += ". History not kept: " + shown(error);
    else out += ". No change to commit";
  }
  out += ".</div>\n";

  // The counts, and the outcome filter's choices with them.
  std::string choices = "<option value=\"\">every outcome</option>";
  out += "<div class=\"counts\" id=\"counts\">";
  const Json counts = report.value("counts", Json::object());
  for (const auto& [name, count] : counts.items()) {
    const std::string label = shown(name);
    // A missing or negative count shows as 0.
    const std::string value = std::to_string(countOf(count).value_or(0));
    out += "<span class=\"count " + outcomeClass(name) + "\" data-outcome=\"" + label + "\"><b>" +
           value + "</b>" + label + "</span>";
    choices += "<option value=\"" + label + "\">" + label + "</option>";
  }
  out += "</div>\n";

  const Json switches = report.value("switches", Json::array());
  out += "<h2>Switches</h2><div class=\"tools\"><input id=\"filter\" type=\"search\" "
         "placeholder=\"filter\" aria-label=\"filter\"> <select id=\"outcome\" "
         "aria-label=\"outcome\">";
  out += choices;
  // Both numbers start as the table size; the script's filter() rewrites the first once the page
  // loads.
  out += "</select> <span id=\"shown\">" + std::to_string(switches.size()) + "</span> of " +
         std::to_string(switches.size()) + " shown</div>\n";
  out += "<table id=\"switches\"><thead><tr>";
  for (const Column& column : kColumns) {
    out += "<th data-key=\"";
    out += column.key;
    out += "\" data-type=\"";
    out += column.numeric ? "number" : "text";
    out += "\">";
    out += column.title;
    out += "</th>";
  }
  out += "</tr></thead><tbody>\n";

  // std::less<> allows lookup without a copy; for two diffs with one path, emplace keeps the
  // first.
  std::map<std::string, const ChangeDiff*, std::less<>> diffOf;
  for (const ChangeDiff& diff : diffs) diffOf.emplace(diff.path, &diff);
  std::vector<std::size_t> changed;
  std::size_t index = 0;
  for (const Json& entry : switches) {
    const std::string outcome = stringOf(entry.value("outcome", Json()));
    // data-index is the row's place in the report, the script's tie-breaker.
    out += "<tr data-index=\"" + std::to_string(index) + "\" data-outcome=\"" + shown(outcome) + "\">";
    appendCell(out, shown(stringOf(entry.value("agent", Json()))));
    appendCell(out, shown(stringOf(entry.value("fileName", Json()))));
    appendCell(out, "<span class=\"" + outcomeClass(outcome) + "\">" + shown(outcome) + "</span>");
    appendCell(out, shown(stringOf(entry.value("text", Json()))));
    const Json polls = entry.value("polls", Json());
    // Only an integer shows; anything else leaves the cell empty.
    const std::string pollsText = polls.is_number_integer() ? std::to_string(polls.get<std::int64_t>()) : "";
    appendCell(out, pollsText, pollsText, true);
    const Json upload = entry.value("upload", Json());
    std::string size;
    if (upload.is_object()) {
      if (const auto octets = countOf(upload.value("size", Json()))) size = std::to_string(*octets);
    }
    appendCell(out, size, size, true);
    const auto begun = millisecondsOf(entry.value("start", Json()));
    const auto ended = millisecondsOf(entry.value("end", Json()));
    std::string seconds;
    // Needs both times and an end not before the start: starting at .250 and ending 2 s later at
    // .250 gives 2000, shown as "2.000".
    if (begun && ended && *ended >= *begun) {
      seconds = number(static_cast<double>(*ended - *begun) / 1000.0, "%.3f");
    }
    appendCell(out, seconds, seconds, true);
    const Json changedValue = entry.value("changed", Json());
    // Only a JSON true counts as changed; a non-boolean leaves the cell empty and adds no diff
    // section.
    const bool isChanged = changedValue.is_boolean() && changedValue.get<bool>();
    appendCell(out, changedValue.is_boolean() ? (isChanged ? "yes" : "no") : "");
    out += "</tr>\n";
    if (isChanged) changed.push_back(index);
    ++index;
  }
  out += "</tbody></table>\n";

  if (!changed.empty()) {
    out += "<h2>Changes</h2>\n";
    for (const std::size_t at : changed) {
      // The indices come from the row loop above, so each refers to an element of switches.
      const Json& entry = switches[at];
      const std::string file = stringOf(entry.value("fileName", Json()));
      out += "<div class=\"diff\"><h3>" + shown(stringOf(entry.value("agent", Json()))) + ": " +
             shown(file) + "</h3>";
      const auto found = diffOf.find(file);
      if (found == diffOf.end()) {
        // A switch marked changed whose file has no diff still gets a section, saying so.
        out += "<pre><span class=\"note\">No difference recorded in the commit.</span></pre>";
      } else {
        appendDiff(out, *found->second);
      }
      out += "</div>\n";
    }
  }
  // The script goes last: it looks up the table, filter and select by id as soon as it runs, so
  // they must already be parsed.
  out += "<script>";
  out += kScript;
  out += "</script></body></html>\n";
  return out;
}

}  // namespace cfgsnap::fleet
