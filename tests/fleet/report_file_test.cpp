// Tests of ReportFile: the report reaches its place through a temporary
// that nobody can redirect: links planted at names a temporary could have,
// and a link at the report's own path, are never followed.
#include "fleet/report_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fleet/system.h"
#include "support/file_text.h"
#include "support/scratch_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;

class ReportFileTest : public ::testing::Test {
 protected:
  const testing::ScratchDir scratch_{"cfgsnap-fleet-report-file-"};
  const fs::path& dir_ = scratch_.path();
};

// The inner scope ends report's lifetime before stderr and the directory are checked, so anything
// its destructor does is already done when the checks run.
TEST_F(ReportFileTest, WritesTheReportAndLeavesNoTemporary) {
  const fs::path json = dir_ / "report.json";
  // err collects whatever open and write report on failure, so an empty err afterwards means
  // neither step failed.
  std::FILE* err = std::tmpfile();
  {
    ReportFile report;
    ASSERT_TRUE(report.open(json.string(), err));
    // While the report is open, its temporary is a regular file in the report's own directory, so
    // renaming it into place stays within one directory.
    EXPECT_TRUE(fs::is_regular_file(report.temporaryPath()));
    EXPECT_EQ(fs::path(report.temporaryPath()).parent_path(), dir_);
    EXPECT_TRUE(report.write("{}\n", err));
  }
  EXPECT_EQ(testing::readStream(err), "");
  std::fclose(err);
  EXPECT_EQ(testing::readFile(json), "{}\n");
  // After the report is written, only report.json is left in the directory: the temporary was
  // renamed into place or removed, not left behind.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{json});
}

#ifndef _WIN32
TEST_F(ReportFileTest, ALinkPlantedAtAPredictableNameIsNeverFollowed) {
  const fs::path json = dir_ / "report.json";
  const fs::path victim = dir_ / "victim";
  testing::writePrivateFile(victim, "untouched\n");
  // Links at the names a temporary of this process, and of its neighbours,
  // could be given from its process id.
  const long pid = static_cast<long>(processId());
  // Five links, from pid-2 to pid+2, named report.json.tmp.<n>. A temporary named only from the
  // process id would land on one of them.
  for (long near = pid - 2; near <= pid + 2; ++near) {
    fs::create_symlink(victim, json.string() + ".tmp." + std::to_string(near));
  }
  std::FILE* err = std::tmpfile();
  ReportFile report;
  ASSERT_TRUE(report.open(json.string(), err));
  EXPECT_FALSE(fs::is_symlink(report.temporaryPath()));
  ASSERT_TRUE(report.write("{\"report\": true}\n", err));
  std::fclose(err);
  // victim is unchanged, so the report's bytes did not pass through any planted link.
  EXPECT_EQ(testing::readFile(victim), "untouched\n");
  EXPECT_EQ(testing::readFile(json), "{\"report\": true}\n");
  // Every planted link is still a link, so open neither removed nor replaced them to make room for
  // its temporary.
  for (long near = pid - 2; near <= pid + 2; ++near) {
    SCOPED_TRACE(near);
    EXPECT_TRUE(fs::is_symlink(json.string() + ".tmp." + std::to_string(near)));
  }
}

TEST_F(ReportFileTest, ALinkAtTheReportsPathIsReplacedNotFollowed) {
  const fs::path json = dir_ / "report.json";
  const fs::path victim = dir_ / "victim";
  testing::writePrivateFile(victim, "untouched\n");
  // The report's own path starts as a link to victim.
  fs::create_symlink(victim, json);
  std::FILE* err = std::tmpfile();
  ReportFile report;
  ASSERT_TRUE(report.open(json.string(), err));
  ASSERT_TRUE(report.write("{}\n", err));
  std::fclose(err);
  // json is now a plain file holding the report while victim is unchanged, so the final step
  // replaced the link itself rather than writing through it.
  EXPECT_FALSE(fs::is_symlink(json));
  EXPECT_EQ(testing::readFile(json), "{}\n");
  EXPECT_EQ(testing::readFile(victim), "untouched\n");
}

TEST_F(ReportFileTest, TheReportIsReadableByAllAndWritableByItsOwnerAlone) {
  const fs::path json = dir_ / "report.json";
  // With umask 0 the mode bits given at creation show unmasked. The mask is restored before
  // ASSERT_TRUE, so a failed open cannot return early and leave the process mask at 0.
  const mode_t previous = ::umask(0);
  std::FILE* err = std::tmpfile();
  ReportFile report;
  const bool opened = report.open(json.string(), err);
  ::umask(previous);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(report.write("{}\n", err));
  std::fclose(err);
  struct stat status {};
  ASSERT_EQ(::stat(json.c_str(), &status), 0);
  // 0644 means the owner may read and write, and group and others may only read.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}
#endif

}  // namespace
}  // namespace cfgsnap::fleet
