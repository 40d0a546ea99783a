// The changes of a commit as the HTML page shows them, against
// repositories made with the git command line.
#include "history/commit_diff.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch_dir.h"

namespace cfgsnap::history {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Runs git at the shell with a fixed author name and email, so commits work without any global git
// identity. The 2>&1 folds git's error text into the returned output, so a failing call shows
// git's own message.
std::string git(const fs::path& repository, const std::string& arguments) {
  const std::string command = "git -c user.name=Operator -c user.email=op@example.invalid -C '" +
                              repository.string() + "' " + arguments + " 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  const int status = ::pclose(pipe);
  // Only a normal exit with status 0 passes. A failed call records its output but still returns
  // it, so the test goes on.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "git " << arguments << ": " << out;
  return out;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Binary mode writes NUL bytes and newlines unchanged. The temporary stream is closed at the end
  // of the statement, before git reads the file.
  std::ofstream(path, std::ios::binary) << text;
}

// rev-parse prints the id with a trailing newline. Stripping it lets the id be passed straight to
// commitDiff.
std::string head(const fs::path& repository) {
  std::string id = git(repository, "rev-parse HEAD");
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

class CommitDiffTest : public ::testing::Test {
 protected:
  // Each test gets a fresh scratch directory holding an empty repository. scratch_ is built before
  // the body runs, so dir() is already valid here.
  CommitDiffTest() : scratch_("commit-diff") { git(dir(), "init -q"); }
  const fs::path& dir() const { return scratch_.path(); }
  // add -A stages new, changed and deleted files alike. The returned id is the new HEAD.
  std::string commitAll() {
    git(dir(), "add -A");
    git(dir(), "commit -q -m run");
    return head(dir());
  }

 private:
  ScratchDir scratch_;
};

// sw2.cfg is unchanged in the second commit, so it must not be listed. Three context lines around
// the single change cover all five lines, which gives the @@ -1,5 +1,5 @@ header.
TEST_F(CommitDiffTest, AChangedLineComesAsItsHunkWithContextAndNothingBefore) {
  write(dir() / "core" / "sw1.cfg", "hostname sw1\ninterface a\n description old\n!\nend\n");
  write(dir() / "core" / "sw2.cfg", "hostname sw2\n");
  commitAll();
  write(dir() / "core" / "sw1.cfg", "hostname sw1\ninterface a\n description new\n!\nend\n");
  const std::string id = commitAll();

  std::string error;
  const auto diffs = commitDiff(dir().string(), id, error);
  ASSERT_TRUE(diffs.has_value()) << error;
  ASSERT_EQ(diffs->size(), 1u);
  EXPECT_EQ((*diffs)[0].path, "core/sw1.cfg");
  EXPECT_FALSE((*diffs)[0].binary);
  EXPECT_FALSE((*diffs)[0].truncated);
  EXPECT_EQ((*diffs)[0].text,
            "@@ -1,5 +1,5 @@\n hostname sw1\n interface a\n- description old\n+ description new\n"
            " !\n end\n");
}

// The first commit has no parent, so every file is compared with nothing, shown as -0,0. For a
// one-line file the header drops the count, giving +1.
TEST_F(CommitDiffTest, TheFirstCommitShowsEveryFileAsAdded) {
  write(dir() / "a.cfg", "one\ntwo\n");
  write(dir() / "b.cfg", "three\n");
  const std::string id = commitAll();
  std::string error;
  const auto diffs = commitDiff(dir().string(), id, error);
  ASSERT_TRUE(diffs.has_value()) << error;
  ASSERT_EQ(diffs->size(), 2u);
  EXPECT_EQ((*diffs)[0].path, "a.cfg");
  EXPECT_EQ((*diffs)[0].text, "@@ -0,0 +1,2 @@\n+one\n+two\n");
  EXPECT_EQ((*diffs)[1].path, "b.cfg");
  EXPECT_EQ((*diffs)[1].text, "@@ -0,0 +1 @@\n+three\n");
}

TEST_F(CommitDiffTest, ABinaryFileIsMarkedAndHasNoText) {
  // The explicit length of 3 keeps the NUL byte; a plain char pointer would stop at it. That byte
  // is what makes the file binary.
  write(dir() / "x.bin", std::string("a\0b", 3));
  commitAll();
  write(dir() / "x.bin", std::string("a\0c", 3));
  const std::string id = commitAll();
  std::string error;
  const auto diffs = commitDiff(dir().string(), id, error);
  ASSERT_TRUE(diffs.has_value()) << error;
  ASSERT_EQ(diffs->size(), 1u);
  EXPECT_TRUE((*diffs)[0].binary);
  EXPECT_EQ((*diffs)[0].text, "");
}

TEST_F(CommitDiffTest, AHugePatchIsCutAtALineEndAndMarked) {
  std::string big;
  // The file grows to just over the limit plus 1000 bytes, so its patch, with a plus sign on every
  // line, is sure to pass the per-file limit.
  for (int line = 0; big.size() <= kDiffTextLimit + 1000; ++line) {
    big += "line " + std::to_string(line) + " of a long configuration\n";
  }
  write(dir() / "big.cfg", big);
  const std::string id = commitAll();
  std::string error;
  const auto diffs = commitDiff(dir().string(), id, error);
  ASSERT_TRUE(diffs.has_value()) << error;
  ASSERT_EQ(diffs->size(), 1u);
  const FileDiff& diff = (*diffs)[0];
  EXPECT_TRUE(diff.truncated);
  EXPECT_LE(diff.text.size(), kDiffTextLimit);
  // The cut lands on a line end close below the limit, so it drops less than about one line.
  EXPECT_GT(diff.text.size(), kDiffTextLimit - 100);
  ASSERT_FALSE(diff.text.empty());
  EXPECT_EQ(diff.text.back(), '\n');
}

TEST_F(CommitDiffTest, PastTheTotalLimitFilesAreListedWithoutText) {
  // Each file's patch is about half the per-file limit, so none is cut on
  // its own and the total runs out before the last few.
  const std::size_t files = 2 * kDiffTotalLimit / kDiffTextLimit + 3;
  // For example, if the total limit held ten per-file limits, 23 files of half a limit each would
  // need about eleven and a half, so the last ones run past the total.
  std::string body;
  for (int line = 0; body.size() < kDiffTextLimit / 2; ++line) {
    body += "entry " + std::to_string(line) + "\n";
  }
  for (std::size_t i = 0; i < files; ++i) {
    // Numbering from 100 keeps the names the same width, so their sorted order follows i.
    write(dir() / ("file" + std::to_string(100 + i) + ".cfg"), body);
  }
  const std::string id = commitAll();
  std::string error;
  const auto diffs = commitDiff(dir().string(), id, error);
  ASSERT_TRUE(diffs.has_value()) << error;
  ASSERT_EQ(diffs->size(), files);
  std::size_t total = 0;
  for (const FileDiff& diff : *diffs) total += diff.text.size();
  EXPECT_LE(total, kDiffTotalLimit);
  EXPECT_TRUE(diffs->back().truncated);
  EXPECT_TRUE(diffs->back().text.empty());
  EXPECT_FALSE(diffs->front().truncated);
}

TEST_F(CommitDiffTest, AnUnknownCommitOrAMissingRepositoryIsAnError) {
  write(dir() / "a.cfg", "one\n");
  commitAll();
  struct Case {
    std::string directory;
    std::string commit;
  };
  // The cases are a well-formed id absent from the repository, a name that resolves to nothing,
  // and a directory that does not exist.
  const Case cases[] = {
      {dir().string(), "0123456789abcdef0123456789abcdef01234567"},
      {dir().string(), "no-such-ref"},
      {(dir() / "absent").string(), "HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory + " " + c.commit);
    std::string error;
    EXPECT_FALSE(commitDiff(c.directory, c.commit, error).has_value());
    // Every failure must come with a message.
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace cfgsnap::history
