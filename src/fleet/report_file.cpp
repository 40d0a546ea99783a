/*
 * Creates the report under a random temporary name beside its destination and then renames it over
 * the destination, so the destination path never holds a half-written file. The calls go in order:
 * open (or openReadableByAll) first, which records path_ and temporary_ and holds the open file in
 * file_, then write once. write releases file_, so the destructor removes the temporary only for a
 * file that was opened but never written.
 */
#include "fleet/report_file.h"

#include <filesystem>
#include <system_error>

#include "fleet/temporary_name.h"

namespace cfgsnap::fleet {

namespace {
constexpr const char* kName = "cfgsnap-fleet";
// The report holds no secret (no community): others may read it.
constexpr unsigned kReportMode = 0644;
// Names already taken (by a planted link, say) are passed over; this many
// taken in a row means something else is wrong.
constexpr int kNameAttempts = 8;
}  // namespace

ReportFile::~ReportFile() {
  // Nothing is open, either because open failed or because write already released the file, so
  // there is no temporary to remove.
  if (!file_) return;
  file_.reset();
  std::error_code ignored;
  std::filesystem::remove(temporary_, ignored);
}

bool ReportFile::open(const std::string& path, std::FILE* err) {
  return open(path, kReportMode, err);
}

bool ReportFile::open(const std::string& path, unsigned mode, std::FILE* err) {
  path_ = path;
  std::string reason;
  // Each attempt draws a fresh name and the loop ends at the first file created. If all 8 attempts
  // fail, `reason` and temporary_ describe only the last attempt.
  for (int attempt = 0; attempt < kNameAttempts && !file_; ++attempt) {
    temporary_ = temporaryName(path);
    file_ = createNewFile(temporary_, mode, reason);
  }
  if (!file_) {
    std::fprintf(err, "%s: cannot write %s %s: %s\n", kName, what_.c_str(), temporary_.c_str(),
                 reason.c_str());
  }
  return file_ != nullptr;
}

bool ReportFile::openReadableByAll(const std::string& path, std::FILE* err) {
  if (!open(path, kReportMode, err)) return false;
  std::string reason;
  // setExactMode sets 0644 on the open file whatever the umask. On failure the file is closed and
  // removed, and temporary_ is cleared.
  if (setExactMode(file_.get(), kReportMode, reason)) return true;
  std::fprintf(err, "%s: cannot make %s %s readable: %s\n", kName, what_.c_str(),
               temporary_.c_str(), reason.c_str());
  file_.reset();
  std::error_code ignored;
  std::filesystem::remove(temporary_, ignored);
  temporary_.clear();
  return false;
}

bool ReportFile::write(const std::string& text, std::FILE* err) {
  std::string reason;
  // The && short-circuits, so a short write skips the flush.
  const bool written = std::fwrite(text.data(), 1, text.size(), file_.get()) == text.size() &&
                       flushToDisk(file_.get(), reason);
  // The file is closed even after a failed write. release() leaves file_ null, so the destructor
  // does no second close or remove.
  const bool closed = std::fclose(file_.release()) == 0;
  std::error_code error;
  // The rename is tried only when the text was written and closed, so a nonzero `error` here can
  // come only from the rename.
  if (written && closed) std::filesystem::rename(temporary_, path_, error);
  if (!written || !closed || error) {
    std::fprintf(err, "%s: cannot write %s %s\n", kName, what_.c_str(), path_.c_str());
    // A failure to remove the temporary overwrites `error` and is not reported.
    std::filesystem::remove(temporary_, error);
    return false;
  }
  flushDirectoryOf(path_);
  return true;
}

}  // namespace cfgsnap::fleet
