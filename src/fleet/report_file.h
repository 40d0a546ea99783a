// report_file.h: ReportFile, the --json report of cfgsnap-fleet on its way
// to its place.
//
// open() makes the temporary file beside the report before the run, so
// that an unwritable place is found before anything is sent. Its name is
// random and it is made only where nothing exists (createNewFile), so a
// link planted beside the report cannot redirect it; the rename replaces a
// link at the report's own path rather than follow it. Mode 0644: the
// report names switches and files but holds no community. write() fills
// it, closes it and renames it over the report, or removes it and says why
// on `err`. A ReportFile that goes without write() removes its temporary.
// The messages name the file as `what` says ("report" unless given: the
// metrics file is put in place the same way).
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include "fleet/system.h"

namespace cfgsnap::fleet {

class ReportFile {
 public:
  ReportFile() = default;
  explicit ReportFile(std::string what) : what_(std::move(what)) {}
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // False (and the reason on `err`) when the temporary cannot be made.
  [[nodiscard]] bool open(const std::string& path, std::FILE* err);
  // The same with the file's mode given: 0600 for a page that shows
  // configuration lines, which may hold secrets.
  [[nodiscard]] bool open(const std::string& path, unsigned mode, std::FILE* err);
  // The same with mode 0644 whatever the umask: for a file that another
  // user's program reads.
  [[nodiscard]] bool openReadableByAll(const std::string& path, std::FILE* err);
  // False (and the reason on `err`) when the report could not be put in
  // place; the temporary is gone either way.
  [[nodiscard]] bool write(const std::string& text, std::FILE* err);

  const std::string& temporaryPath() const { return temporary_; }

 private:
  std::string what_ = "report";
  std::string path_;
  std::string temporary_;
  File file_;
};

}  // namespace cfgsnap::fleet
