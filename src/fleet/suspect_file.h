// suspect_file.h: the check that keeps a received configuration that looks
// cut short from replacing the last good copy.
//
// A received file is suspect (suspectReason gives why; empty when it is
// not) when it is empty; when it is smaller than SuspectLimits::minSize
// octets; when it shrank by more than maxShrinkPercent against the last
// good copy; or when it does not end with a line end while the last good
// copy did. Without a last good copy only the first two apply.
//
// guardDirectory wraps the receiver's directory: every file the receiver
// writes through it is checked when its data has all arrived, before it is
// renamed into place. A good file is committed as usual, and removes the
// suspect copy an earlier run left beside it; a suspect one is
// committed beside the last good copy as NAME + kSuspectSuffix (created
// exclusively, 0600, like every received file: see file_sink.h), the last
// good copy untouched, and the reason is kept in the SuspectVerdicts under
// the file name for the fleet to fetch when the upload is reported. The
// receiver itself knows nothing of it. Checks run on the receiver's commit
// threads: the SuspectPolicy is read-only once the receiver runs, and the
// verdicts are locked.
//
// With --raw, a good file is published into DIR as well (see Publication);
// a file that could not be published fails its commit, with the reason, so
// that the receiver reports its upload as failed.
//
// readFileShape reads what the check needs of a last good copy: its size
// and whether it ends with a line end. Nothing for a missing file, for
// anything but a regular file (a link is not followed), or for a file that
// cannot be read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tftp/file_sink.h"

namespace cfgsnap::history {
class SecretMask;
}

namespace cfgsnap::fleet {

inline constexpr std::string_view kSuspectSuffix = ".suspect";

struct SuspectLimits {
  std::uint64_t minSize = 64;
  unsigned maxShrinkPercent = 50;  // 0 to 100.
};

struct FileShape {
  std::uint64_t size = 0;
  bool endsWithLineEnd = false;
};

std::string suspectReason(const FileShape& received, const std::optional<FileShape>& lastGood,
                          const SuspectLimits& limits);

std::optional<FileShape> readFileShape(const std::filesystem::path& path);

// With --raw: the receiver writes into the raw directory, and a good file,
// once in place there, is published into DIR (the history's work tree)
// through `directory`: masked by `mask` when there is one. With `strict`,
// a file in which a line still holds a secret after masking is not
// published, and its verdict is kUnmaskedSecret.
struct Publication {
  std::unique_ptr<tftp::ReceiveDirectory> directory;
  std::shared_ptr<const history::SecretMask> mask;  // Null: copied as it is.
  bool strict = false;
};

inline constexpr std::string_view kUnmaskedSecret = "unmasked secret";

// What the check compares with, per file name the receiver may take.
struct SuspectPolicy {
  SuspectLimits limits;
  // The last good copy of each expected file name; a name not in it, or
  // without a shape, has none.
  std::map<std::string, std::optional<FileShape>> lastGood;
  // File names taken as good this once, whatever the check says
  // (--accept-shrink).
  std::set<std::string> accepted;
  // Null without --raw.
  std::unique_ptr<Publication> publication;
};

class SuspectVerdicts {
 public:
  void record(const std::string& fileName, std::string reason);
  // The reason kept for `fileName`, removed; empty when there is none.
  std::string take(const std::string& fileName);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> reasons_;
};

std::unique_ptr<tftp::ReceiveDirectory> guardDirectory(
    std::unique_ptr<tftp::ReceiveDirectory> inner, std::shared_ptr<const SuspectPolicy> policy,
    std::shared_ptr<SuspectVerdicts> verdicts);

}  // namespace cfgsnap::fleet
