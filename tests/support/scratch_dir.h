// scratch_dir.h: ScratchDir, a directory of a test's own under the system's
// temporary directory, removed with everything in it when the object goes.
//
// The name is the prefix, the steady clock's count and a count of the
// directories this process made, so that tests running at once never share
// one. The constructor throws std::filesystem::filesystem_error when the
// directory cannot be made; the destructor ignores a failure to remove it.
#pragma once

#include <filesystem>
#include <string>

namespace cfgsnap::testing {

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace cfgsnap::testing
