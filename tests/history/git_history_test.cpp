// Tests of GitHistory against repositories read and changed with the git
// command line: who may read the history, commits made by others while a
// run has the repository open, a detached HEAD and changes an operator
// staged, and the locks a killed run leaves behind.
#include "history/git_history.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/file_text.h"
#include "support/scratch_dir.h"

namespace cfgsnap::history {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

struct GitResult {
  int status = -1;
  std::string out;
};

// Runs git with `arguments` in `repository`, as an operator at the shell.
GitResult runGit(const fs::path& repository, const std::string& arguments) {
  const std::string command = "git -c user.name=Operator -c user.email=op@example.invalid -C '" +
                              repository.string() + "' " + arguments + " 2>&1";
  GitResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, got);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The output of a git command that must succeed.
std::string git(const fs::path& repository, const std::string& arguments) {
  const GitResult result = runGit(repository, arguments);
  EXPECT_EQ(result.status, 0) << "git " << arguments << ": " << result.out;
  return result.out;
}

mode_t modeOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// Opens DIR, stages `files` and commits; the commit id, or "" with a
// failure recorded.
std::string stageAndCommit(GitHistory& history, const std::vector<std::string>& files) {
  std::string error;
  const auto changed = history.stage(files, error);
  EXPECT_TRUE(changed.has_value()) << error;
  if (!changed) return "";
  const auto id = history.commit("run", Author{}, error);
  EXPECT_TRUE(id.has_value()) << error;
  return id.value_or("");
}

class GitHistoryTest : public ::testing::Test {
 protected:
  GitHistoryTest() : scratch_("git-history"), dir_(scratch_.path() / "received") {}

  void write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    testing::writePrivateFile(dir_ / name, text);
  }

  std::unique_ptr<GitHistory> open() {
    std::string error;
    auto history = GitHistory::open(dir_.string(), error);
    EXPECT_NE(history, nullptr) << error;
    return history;
  }

  ScratchDir scratch_;
  fs::path dir_;
};

// --- Who may read the history ---------------------------------------------

// Gives how many of `paths` a child running as user nobody could open for
// reading; -1 when the child could not become nobody.
int readableByNobody(const std::vector<fs::path>& paths) {
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return -1;
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(255);
    int readable = 0;
    for (const fs::path& path : paths) {
      FILE* file = std::fopen(path.c_str(), "rb");
      if (file != nullptr) {
        ++readable;
        std::fclose(file);
      }
    }
    ::_exit(readable > 200 ? 200 : readable);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

TEST_F(GitHistoryTest, ANewHistoryCannotBeReadByOtherUsersUnderAnOpenUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as user nobody";
  // The scratch directory lets everyone through, as /srv or a home may.
  fs::permissions(scratch_.path(), fs::perms(0755));
  const mode_t old = ::umask(022);
  std::string error;
  auto history = GitHistory::open(dir_.string(), error);
  ASSERT_NE(history, nullptr) << error;
  write("sw1.cfg", "snmp-server community s3cret\n");
  EXPECT_NE(stageAndCommit(*history, {"sw1.cfg"}), "");
  history.reset();
  ::umask(old);

  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(dir_ / ".git"), 0700u);
  std::vector<fs::path> objects;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / ".git" / "objects")) {
    if (entry.is_regular_file()) objects.push_back(entry.path());
  }
  ASSERT_GE(objects.size(), 3u) << "blob, tree and commit";
  EXPECT_EQ(readableByNobody(objects), 0);

  // The same child reads a file that is open to it: the check can fail.
  const fs::path open = scratch_.path() / "open";
  { std::ofstream(open) << "x"; }
  fs::permissions(open, fs::perms(0644));
  EXPECT_EQ(readableByNobody({open}), 1);
}

TEST_F(GitHistoryTest, AnExistingRepositoryOthersCanReachIsRefused) {
  struct Case {
    mode_t directory;
    mode_t dotGit;
    bool refused;
  };
  const Case cases[] = {
      {0755, 0755, true},  {0711, 0711, true},  {0750, 0750, true},  {0705, 0701, true},
      {0755, 0700, false}, {0700, 0755, false}, {0700, 0700, false}, {0750, 0704, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << std::oct << "DIR " << c.directory << ", .git " << c.dotGit);
    const ScratchDir scratch("git-history");
    const fs::path dir = scratch.path() / "received";
    fs::create_directory(dir);
    git(dir, "init -q");
    ASSERT_EQ(::chmod(dir.c_str(), c.directory), 0);
    ASSERT_EQ(::chmod((dir / ".git").c_str(), c.dotGit), 0);
    std::string error;
    auto history = GitHistory::open(dir.string(), error);
    if (c.refused) {
      EXPECT_EQ(history, nullptr);
      EXPECT_NE(error.find(dir.string() + "/.git can be read by other users"), std::string::npos)
          << error;
      EXPECT_NE(error.find("chmod 700 " + dir.string() + "/.git"), std::string::npos) << error;
    } else {
      EXPECT_NE(history, nullptr) << error;
    }
    // Nothing was changed behind the operator's back.
    EXPECT_EQ(modeOf(dir), c.directory);
    EXPECT_EQ(modeOf(dir / ".git"), c.dotGit);
  }
}

TEST_F(GitHistoryTest, ANewRepositoryInAnExistingOpenDirectoryIsMadePrivate) {
  fs::create_directory(dir_);
  fs::permissions(dir_, fs::perms(0755));
  const mode_t old = ::umask(022);
  auto history = open();
  ::umask(old);
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(modeOf(dir_), 0755u) << "DIR is the operator's";
  EXPECT_EQ(modeOf(dir_ / ".git"), 0700u);
  // The next run opens it without complaint.
  history.reset();
  EXPECT_NE(open(), nullptr);
}

// --- A service user whose HOME is not its own ----------------------------------

// The child's side of ARunAsAServiceUserNeedsNoReadableHome: a fresh
// process (this binary, re-executed before any test runs), so that libgit2
// works out its configuration's search path from the child's own HOME and
// user. Opens the history in the directory the variable names, commits one
// file, prints any failure and exits 0 only when the commit was made.
[[maybe_unused]] const bool kServiceChildRan = [] {
  const char* dir = std::getenv("CFGSNAP_HISTORY_SERVICE_CHILD_DIR");
  if (dir == nullptr) return false;
  std::string error;
  auto history = GitHistory::open(dir, error);
  std::optional<std::string> id;
  if (history != nullptr && history->stage({"sw1.cfg"}, error).has_value()) {
    id = history->commit("run", Author{}, error);
  }
  if (!id || id->empty()) std::fprintf(stderr, "%s\n", error.c_str());
  std::fflush(stderr);
  ::_exit(id && !id->empty() ? 0 : 1);
}();

TEST_F(GitHistoryTest, ARunAsAServiceUserNeedsNoReadableHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as user nobody";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // Another user's home, as a service user may inherit: root's, which
  // nobody cannot enter, holding a global configuration.
  const fs::path home = scratch_.path() / "home";
  fs::create_directory(home);
  testing::writePrivateFile(home / ".gitconfig", "[user]\n\tname = Root\n");
  ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
  fs::permissions(scratch_.path(), fs::perms(0711));
  write("sw1.cfg", "hostname sw1\n");
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0);
  }
  ASSERT_EQ(::chown(dir_.c_str(), uid, gid), 0);

  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const std::string homeVariable = "HOME=" + home.string();
  const std::string dirVariable = "CFGSNAP_HISTORY_SERVICE_CHILD_DIR=" + dir_.string();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeFds[1], 2);
    char* const argv[] = {const_cast<char*>("history_tests"), nullptr};
    char* const envp[] = {
        const_cast<char*>(homeVariable.c_str()), const_cast<char*>("USER=nobody"),
        const_cast<char*>("LOGNAME=nobody"),     const_cast<char*>(dirVariable.c_str()),
        const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(255);
    ::execve("/proc/self/exe", argv, envp);
    ::_exit(254);
  }
  ::close(pipeFds[1]);
  std::string err;
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    err.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_EQ(err, "");
  // Back to root, whom git at the shell takes for the owner.
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), 0, 0), 0);
  }
  ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
  EXPECT_EQ(git(dir_, "show HEAD:sw1.cfg"), "hostname sw1\n");
  // The author is the history's own, not the unreadable configuration's.
  EXPECT_EQ(git(dir_, "log -1 --format=%an").find("Root"), std::string::npos);
}

// --- Commits made by others while the history is open -----------------------

TEST_F(GitHistoryTest, ACommitMadeByOthersWhileOpenIsKept) {
  struct Case {
    const char* who;
    void (*commitOther)(const fs::path& dir);
  };
  const Case cases[] = {
      {"the git command line",
       [](const fs::path& dir) {
         git(dir, "add sw2.cfg && git -C '" + dir.string() +
                      "' -c user.name=O -c user.email=o@x commit -q -m other");
       }},
      {"an overlapping run",
       [](const fs::path& dir) {
         std::string error;
         auto other = GitHistory::open(dir.string(), error);
         ASSERT_NE(other, nullptr) << error;
         EXPECT_NE(stageAndCommit(*other, {"sw2.cfg"}), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    fs::remove_all(dir_);
    write("sw1.cfg", "one v1\n");
    auto history = open();
    ASSERT_NE(history, nullptr);
    EXPECT_NE(stageAndCommit(*history, {"sw1.cfg"}), "");
    history.reset();

    // This run opens the history, then someone else commits sw2.cfg.
    history = open();
    ASSERT_NE(history, nullptr);
    write("sw2.cfg", "two v1\n");
    c.commitOther(dir_);
    write("sw1.cfg", "one v2\n");
    std::string error;
    const auto changed = history->stage({"sw1.cfg"}, error);
    ASSERT_TRUE(changed.has_value()) << error;
    EXPECT_EQ(*changed, std::vector<bool>{true});
    ASSERT_TRUE(history->commit("run", Author{}, error).has_value()) << error;

    EXPECT_EQ(git(dir_, "show HEAD:sw2.cfg"), "two v1\n");
    EXPECT_EQ(git(dir_, "show HEAD:sw1.cfg"), "one v2\n");
    EXPECT_EQ(git(dir_, "rev-list --count HEAD"), "3\n");
    EXPECT_EQ(git(dir_, "status --porcelain"), "");
  }
}

// --- Where the commit goes, and what it holds --------------------------------

TEST_F(GitHistoryTest, ADetachedHeadIsRefusedAndNothingMoves) {
  write("sw1.cfg", "one v1\n");
  write("sw2.cfg", "two v1\n");
  auto history = open();
  ASSERT_NE(history, nullptr);
  const std::string first = stageAndCommit(*history, {"sw1.cfg", "sw2.cfg"});
  ASSERT_NE(first, "");
  const std::string branch = git(dir_, "symbolic-ref --short HEAD");

  // Detached before stage: stage refuses.
  git(dir_, "checkout -q --detach");
  write("sw1.cfg", "one v2\n");
  std::string error;
  EXPECT_FALSE(history->stage({"sw1.cfg"}, error).has_value());
  EXPECT_EQ(error,
            "HEAD is detached; not committing (check out a branch in " + dir_.string() + ")");
  EXPECT_EQ(git(dir_, "rev-parse HEAD"), first + "\n");
  EXPECT_EQ(git(dir_, "rev-parse " + branch.substr(0, branch.size() - 1)), first + "\n");
  EXPECT_EQ(git(dir_, "diff --cached --name-only"), "") << "the index is as it was";
  EXPECT_EQ(testing::readFile(dir_ / "sw1.cfg"), "one v2\n") << "the file stays";

  // Detached between stage and commit: commit refuses.
  git(dir_, "checkout -q " + branch.substr(0, branch.size() - 1));
  const auto changed = history->stage({"sw1.cfg"}, error);
  ASSERT_TRUE(changed.has_value()) << error;
  git(dir_, "checkout -q --detach");
  error.clear();
  EXPECT_FALSE(history->commit("run", Author{}, error).has_value());
  EXPECT_EQ(error,
            "HEAD is detached; not committing (check out a branch in " + dir_.string() + ")");
  EXPECT_EQ(git(dir_, "rev-parse HEAD"), first + "\n");
  EXPECT_EQ(git(dir_, "rev-parse " + branch.substr(0, branch.size() - 1)), first + "\n");
}

TEST_F(GitHistoryTest, AChangeStagedByOthersIsRefusedAndKept) {
  struct Case {
    const char* what;
    bool committed;         // sw1.cfg and other.cfg committed before
    const char* operation;  // what the operator did, in DIR, with git
    const char* staged;     // the paths named, or null when the run goes ahead
  };
  const Case cases[] = {
      {"a new file added", true, "add notes.txt", "notes.txt"},
      {"another file's change added", true, "add other.cfg", "other.cfg"},
      {"another file removed from the index", true, "rm -q --cached other.cfg", "other.cfg"},
      {"a new file added before the first commit", false, "add notes.txt", "notes.txt"},
      {"many files added", true, "add m1 m2 m3 m4 m5 m6 m7", "m1, m2, m3, m4, m5 and 2 more"},
      {"a change left unstaged", true, "status --short", nullptr},
      {"a change of the run's own file added", true, "add sw1.cfg", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    write("sw1.cfg", "one v1\n");
    write("other.cfg", "other v1\n");
    auto history = open();
    ASSERT_NE(history, nullptr);
    std::string before;
    if (c.committed) before = stageAndCommit(*history, {"sw1.cfg", "other.cfg"});
    write("notes.txt", "operator's notes\n");
    write("other.cfg", "other v2\n");
    for (const char* name : {"m1", "m2", "m3", "m4", "m5", "m6", "m7"}) write(name, name);
    write("sw1.cfg", "operator's edit\n");
    git(dir_, c.operation);
    const std::string stagedBefore = git(dir_, "diff --cached --name-only");
    write("sw1.cfg", "one v2\n");

    std::string error;
    const auto changed = history->stage({"sw1.cfg"}, error);
    if (c.staged == nullptr) {
      ASSERT_TRUE(changed.has_value()) << error;
      ASSERT_TRUE(history->commit("run", Author{}, error).has_value()) << error;
      EXPECT_EQ(git(dir_, "show --name-only --format= HEAD"), "sw1.cfg\n");
      EXPECT_EQ(git(dir_, "show HEAD:sw1.cfg"), "one v2\n");
      continue;
    }
    EXPECT_FALSE(changed.has_value());
    EXPECT_EQ(error, dir_.string() + " has staged changes that are not this run's (" + c.staged +
                         "); not committing");
    EXPECT_EQ(git(dir_, "diff --cached --name-only"), stagedBefore) << "the operator's stage stays";
    EXPECT_EQ(runGit(dir_, "rev-parse -q --verify HEAD").out, before.empty() ? "" : before + "\n");
    EXPECT_EQ(testing::readFile(dir_ / "sw1.cfg"), "one v2\n") << "the file stays";
  }
}

TEST_F(GitHistoryTest, AStagedNameIsPrintedWithItsControlOctetsEscaped) {
  write("sw1.cfg", "one v1\n");
  auto history = open();
  ASSERT_NE(history, nullptr);
  ASSERT_NE(stageAndCommit(*history, {"sw1.cfg"}), "");
  write(std::string("a\x1b]0;owned\x07") + "b\\c", "x");
  git(dir_, "add -A");
  std::string error;
  EXPECT_FALSE(history->stage({"sw1.cfg"}, error).has_value());
  EXPECT_EQ(error, dir_.string() +
                       " has staged changes that are not this run's (a\\x1B]0;owned\\x07b\\\\c); "
                       "not committing");
}

// A run killed after stage wrote the index and before its commit leaves its
// files staged; the next run saves perhaps fewer switches. Those leftovers
// are the killed run's, not an operator's: they go back to the last
// commit's state in the index (the files stay), and the next run commits
// only its own files. What an operator staged is still refused.
TEST_F(GitHistoryTest, AKilledRunsStagedFilesDoNotBlockTheNextRun) {
  struct Case {
    const char* what;
    bool killedRunCommitted;  // the earlier run got as far as its commit
    const char* operation;    // what an operator did afterwards, or null
    const char* refused;      // the paths the next run names, or null
  };
  const Case cases[] = {
      {"killed between stage and commit", false, nullptr, nullptr},
      {"killed, then an operator staged a file", false, "add notes.txt", "notes.txt"},
      {"committed, then an operator staged its file", true, "add sw2.cfg", "sw2.cfg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    write("sw1.cfg", "one v1\n");
    write("sw2.cfg", "two v1\n");
    auto history = open();
    ASSERT_NE(history, nullptr);
    const std::string first = stageAndCommit(*history, {"sw1.cfg", "sw2.cfg"});
    ASSERT_NE(first, "");
    history.reset();

    // The earlier run.
    history = open();
    ASSERT_NE(history, nullptr);
    write("sw1.cfg", "one v2\n");
    write("sw2.cfg", "two v2\n");
    std::string error;
    ASSERT_TRUE(history->stage({"sw1.cfg", "sw2.cfg"}, error).has_value()) << error;
    std::string second = first;
    if (c.killedRunCommitted) {
      const auto id = history->commit("run", Author{}, error);
      ASSERT_TRUE(id.has_value()) << error;
      second = *id;
    }
    history.reset();
    if (c.operation != nullptr) {
      write("notes.txt", "operator's notes\n");
      write("sw2.cfg", "two, edited by hand\n");
      git(dir_, c.operation);
    }

    // The next run saves sw1.cfg only.
    history = open();
    ASSERT_NE(history, nullptr);
    write("sw1.cfg", "one v3\n");
    const std::string staged = git(dir_, "diff --cached --name-only");
    const auto changed = history->stage({"sw1.cfg"}, error);
    if (c.refused != nullptr) {
      EXPECT_FALSE(changed.has_value());
      EXPECT_EQ(error, dir_.string() + " has staged changes that are not this run's (" + c.refused +
                           "); not committing");
      EXPECT_EQ(git(dir_, "diff --cached --name-only"), staged);
      continue;
    }
    ASSERT_TRUE(changed.has_value()) << error;
    EXPECT_EQ(*changed, std::vector<bool>{true});
    const auto id = history->commit("run", Author{}, error);
    ASSERT_TRUE(id.has_value()) << error;
    EXPECT_EQ(git(dir_, "show --name-only --format= HEAD"), "sw1.cfg\n");
    EXPECT_EQ(git(dir_, "show HEAD:sw1.cfg"), "one v3\n");
    EXPECT_EQ(git(dir_, "show HEAD:sw2.cfg"), "two v1\n");
    EXPECT_EQ(git(dir_, "rev-parse HEAD~1"), second + "\n");
    EXPECT_EQ(testing::readFile(dir_ / "sw2.cfg"), "two v2\n") << "the file stays";
    EXPECT_EQ(git(dir_, "status --porcelain --untracked-files=no"), " M sw2.cfg\n");
  }
}

// Runs killed with SIGKILL at spread moments inside open, stage and
// commit: after each, the next run recovers the locks, commits, and the
// repository checks clean.
TEST_F(GitHistoryTest, ARunKilledAnywhereLeavesAHistoryTheNextRunCanCommitTo) {
  const std::vector<std::string> files = {"sw1.cfg", "sw2.cfg", "sw3.cfg", "sw4.cfg"};
  for (const std::string& file : files) write(file, file + " v0\n");
  {
    auto history = open();
    ASSERT_NE(history, nullptr);
    ASSERT_NE(stageAndCommit(*history, files), "");
  }
  // One whole run, timed, to spread the kills over it.
  const auto runOnce = [this, &files] {
    std::string error;
    auto history = GitHistory::open(dir_.string(), error);
    if (!history || !history->stage(files, error) || !history->commit("run", Author{}, error)) {
      ::_exit(1);
    }
    ::_exit(0);
  };
  const auto before = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  if (child == 0) runOnce();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - before);

  constexpr int kKills = 40;
  int killed = 0;
  int leftIndexLock = 0;
  int leftRefLock = 0;
  int leftStagedList = 0;
  for (int round = 1; round <= kKills; ++round) {
    SCOPED_TRACE(round);
    for (const std::string& file : files) {
      write(file, file + " v" + std::to_string(round) + "\n");
    }
    child = ::fork();
    if (child == 0) runOnce();
    std::this_thread::sleep_for(runTime * 3 * round / (2 * kKills));
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) ++killed;
    // What the kill left, counted to show where the kills landed.
    const fs::path gitDir = dir_ / ".git";
    if (fs::exists(gitDir / "index.lock")) ++leftIndexLock;
    for (const auto& entry : fs::recursive_directory_iterator(gitDir / "refs")) {
      if (entry.path().extension() == ".lock") ++leftRefLock;
    }
    if (fs::exists(gitDir / "cfgsnap-staged")) ++leftStagedList;

    // The next run saves one switch.
    write("sw1.cfg", "sw1.cfg after " + std::to_string(round) + "\n");
    auto history = open();
    ASSERT_NE(history, nullptr);
    std::string error;
    ASSERT_TRUE(history->recoverStaleLocks(error)) << error;
    const auto changed = history->stage({"sw1.cfg"}, error);
    ASSERT_TRUE(changed.has_value()) << error;
    ASSERT_TRUE(history->commit("next", Author{}, error).has_value()) << error;
    // Each committed file is whole: this run's sw1.cfg, and an earlier
    // round's copy of each other file.
    std::istringstream committed(
        git(dir_, "show HEAD:sw1.cfg HEAD:sw2.cfg HEAD:sw3.cfg HEAD:sw4.cfg"));
    std::string line;
    ASSERT_TRUE(std::getline(committed, line));
    EXPECT_EQ(line, "sw1.cfg after " + std::to_string(round));
    for (std::size_t i = 1; i < files.size(); ++i) {
      ASSERT_TRUE(std::getline(committed, line)) << files[i];
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(sw\d\.cfg v(\d+))"))) << line;
      EXPECT_EQ(line.substr(0, files[i].size()), files[i]);
      EXPECT_LE(std::stoi(match[1].str()), round) << line;
    }
    EXPECT_FALSE(std::getline(committed, line)) << line;
    const GitResult fsck = runGit(dir_, "fsck --no-progress --no-dangling");
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    EXPECT_EQ(fsck.out, "");
  }
  std::printf(
      "%d of %d runs killed before they ended (a whole run took %lld us); left behind: "
      "index.lock %d times, a ref lock %d times, the staged list %d times\n",
      killed, kKills, static_cast<long long>(runTime.count()), leftIndexLock, leftRefLock,
      leftStagedList);
  EXPECT_GT(killed, 0);
}

// --- Locks left by a killed run ----------------------------------------------

TEST_F(GitHistoryTest, StaleLocksAreRemovedAndTheNextCommitWorks) {
  write("sw1.cfg", "one v1\n");
  write("keep.lock", "a work-tree file, not git's");
  auto history = open();
  ASSERT_NE(history, nullptr);
  const std::string first = stageAndCommit(*history, {"sw1.cfg"});
  ASSERT_NE(first, "");
  git(dir_, "branch feature");
  history.reset();

  const fs::path gitDir = dir_ / ".git";
  std::string branch = git(dir_, "symbolic-ref HEAD");
  branch.pop_back();
  const fs::path victim = scratch_.path() / "victim";
  testing::writePrivateFile(victim, "precious\n");
  const std::vector<fs::path> locks = {
      gitDir / "index.lock",       gitDir / "HEAD.lock",
      gitDir / "config.lock",      gitDir / "packed-refs.lock",
      gitDir / (branch + ".lock"), gitDir / "refs/remotes/origin/deep.lock",
      gitDir / "logs/HEAD.lock"};
  for (const fs::path& lock : locks) {
    fs::create_directories(lock.parent_path());
    testing::writePrivateFile(lock, "");
  }
  // A lock that is a link goes, its target stays.
  fs::create_symlink(victim, gitDir / "refs/heads/linked.lock");
  // A directory of that name is not a lock file.
  fs::create_directories(gitDir / "refs/heads/odd.lock");

  // With the locks in place, the next run cannot stage.
  history = open();
  ASSERT_NE(history, nullptr);
  write("sw1.cfg", "one v2\n");
  std::string error;
  EXPECT_FALSE(history->stage({"sw1.cfg"}, error).has_value());
  EXPECT_NE(error.find("index is locked"), std::string::npos) << error;

  error.clear();
  EXPECT_TRUE(history->recoverStaleLocks(error)) << error;
  for (const fs::path& lock : locks) {
    SCOPED_TRACE(lock.string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(gitDir / "refs/heads/linked.lock")));
  EXPECT_EQ(testing::readFile(victim), "precious\n");
  EXPECT_TRUE(fs::is_directory(gitDir / "refs/heads/odd.lock"));
  EXPECT_EQ(testing::readFile(dir_ / "keep.lock"), "a work-tree file, not git's");
  fs::remove(gitDir / "refs/heads/odd.lock");

  const std::string second = stageAndCommit(*history, {"sw1.cfg"});
  EXPECT_NE(second, "");
  EXPECT_EQ(git(dir_, "rev-parse HEAD"), second + "\n");
  EXPECT_EQ(git(dir_, "rev-parse HEAD~1"), first + "\n");
  EXPECT_EQ(git(dir_, "show HEAD:sw1.cfg"), "one v2\n");
  EXPECT_EQ(git(dir_, "rev-parse feature"), first + "\n");
  EXPECT_EQ(git(dir_, "fsck --no-progress"), "");

  // Nothing left to recover is no failure.
  EXPECT_TRUE(history->recoverStaleLocks(error)) << error;
}

}  // namespace
}  // namespace cfgsnap::history
