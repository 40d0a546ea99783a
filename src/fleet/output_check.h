// output_check.h: OutputCheck, one output stream of cfgsnap-fleet (standard
// output, the --log file) with the first failure to write to it noted.
//
// write() writes and flushes; a short write or a failed flush is noted
// with the system's reason and the stream is not written again (a full
// disk stays full). sayFailure() tells it once on `err` as
//   cfgsnap-fleet: cannot write to NAME: REASON
// and the run then exits 1. The stream stays the caller's.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace cfgsnap::fleet {

class OutputCheck {
 public:
  OutputCheck(std::FILE* stream, std::string name) : stream_(stream), name_(std::move(name)) {}

  // False when this or an earlier write failed.
  bool write(std::string_view text);
  bool failed() const { return failed_; }
  // Says the failure on `err`, once; false when there was none.
  bool sayFailure(std::FILE* err);

 private:
  std::FILE* stream_;
  std::string name_;
  bool failed_ = false;
  bool said_ = false;
  std::string reason_;
};

}  // namespace cfgsnap::fleet
