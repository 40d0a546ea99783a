/*
 * Builds a unique name from the prefix, the steady clock's count and a process-wide atomic
 * counter, and creates the directory. The destructor removes the whole tree and ignores any error.
 */
#include "support/scratch_dir.h"

#include <atomic>
#include <chrono>
#include <system_error>

namespace cfgsnap::testing {

ScratchDir::ScratchDir(const std::string& prefix) {
  static std::atomic<int> counter = 0;
  path_ = std::filesystem::temp_directory_path() /
          (prefix + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
           "-" + std::to_string(++counter));
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace cfgsnap::testing
