#include "fleet/report_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace cfgsnap::fleet {

namespace {
constexpr const char* kName = "cfgsnap-fleet";
}  // namespace

ReportFile::~ReportFile() {
  if (!file_) return;
  file_.reset();
  std::error_code ignored;
  std::filesystem::remove(temporary_, ignored);
}

bool ReportFile::open(const std::string& path, std::FILE* err) {
  path_ = path;
  temporary_ = path + ".tmp." + std::to_string(processId());
  file_.reset(std::fopen(temporary_.c_str(), "wb"));
  if (!file_) {
    std::fprintf(err, "%s: cannot write report %s: %s\n", kName, temporary_.c_str(),
                 std::strerror(errno));
  }
  return file_ != nullptr;
}

bool ReportFile::write(const std::string& text, std::FILE* err) {
  const bool written = std::fwrite(text.data(), 1, text.size(), file_.get()) == text.size();
  const bool closed = std::fclose(file_.release()) == 0;
  std::error_code error;
  if (written && closed) std::filesystem::rename(temporary_, path_, error);
  if (!written || !closed || error) {
    std::fprintf(err, "%s: cannot write report %s\n", kName, path_.c_str());
    std::filesystem::remove(temporary_, error);
    return false;
  }
  return true;
}

}  // namespace cfgsnap::fleet
