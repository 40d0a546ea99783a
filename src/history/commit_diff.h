// commit_diff.h: commitDiff, what one commit of the history changed, file
// by file, as unified diff text (three lines of context).
//
// The commit is compared with its first parent, or with nothing when it is
// the first. Each FileDiff names its path (relative to the work tree,
// '/'-separated) and holds the patch text from its first "@@" hunk line on,
// or a note for a binary file. The texts are the configurations' own lines
// and may hold anything a switch sent: the caller escapes them before it
// shows them. A patch longer than kDiffTextLimit octets is cut at a line
// end and marked `truncated`; after kDiffTotalLimit octets in all, the
// remaining files are listed with empty texts, marked `truncated` too, so
// that a run that rewrote a whole fleet of large files still gives a
// report of bounded size.
//
// Failures (no repository at DIR, an unknown or ambiguous commit id, a
// damaged object) give std::nullopt and the reason in `error`. Opens the
// repository read-only for the call and keeps nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace cfgsnap::history {

inline constexpr std::size_t kDiffTextLimit = 256 * 1024;
inline constexpr std::size_t kDiffTotalLimit = 4 * 1024 * 1024;

struct FileDiff {
  std::string path;
  std::string text;
  bool binary = false;
  bool truncated = false;
};

std::optional<std::vector<FileDiff>> commitDiff(const std::string& directory,
                                                const std::string& commitId, std::string& error);

}  // namespace cfgsnap::history
