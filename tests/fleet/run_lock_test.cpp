// Tests of RunLock: one holder at a time across processes, released when
// the holder ends (SIGKILL included), the holder's line and how a waiting
// run reads it, and the names at which a lock file is refused.
#include "fleet/run_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "support/file_text.h"
#include "support/scratch_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

namespace cfgsnap::fleet {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Gives the current process id as an unsigned 64-bit number on both platforms, for comparing with
// the number in the holder line.
std::uint64_t ownProcessId() {
#ifndef _WIN32
  return static_cast<std::uint64_t>(::getpid());
#else
  return static_cast<std::uint64_t>(::GetCurrentProcessId());
#endif
}

// Reads the whole file in binary, so a missing final newline or stray bytes are seen exactly. A
// file that cannot be opened reads as an empty string.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// regex_match needs the whole text to match, so this accepts exactly one holder line ending in a
// single newline. Group 1 is the process id and group 2 is the UTC time to the millisecond.
const std::regex kHolderLine(
    R"(process ([0-9]+) started (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)\n)");

TEST(RunLockText, TheHolderLineReadsBackAsItsProcessAndTime) {
  // A fixed time point in milliseconds makes the expected text exact.
  const auto since =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1781303409123));
  const std::string line = runLockHolderLine(4242, since);
  EXPECT_EQ(line, "process 4242 started 2026-06-12T22:30:09.123Z\n");
  EXPECT_EQ(runLockInUseMessage("/srv/cfg", line),
            "/srv/cfg is in use by another cfgsnap-fleet run (process 4242, started "
            "2026-06-12T22:30:09.123Z)");
}

// The message believes the file only when it starts with a well-formed line ended by a newline.
// Text after that newline is ignored. Anything else gives "unknown" for both fields: an empty
// file, no newline yet, a negative or over-long id, control bytes, text before the newline, a
// wrong first word, or a NUL. Only that well-formed form carries bytes from the file into the
// message.
TEST(RunLockText, OnlyAWellFormedLineIsBelieved) {
  const std::string unknown =
      "d is in use by another cfgsnap-fleet run (process unknown, started unknown)";
  struct Case {
    std::string contents;
    std::string message;
  };
  const Case cases[] = {
      {"", unknown},
      // The holder between taking the lock and finishing its line.
      {"process 12 started 2026-01-01T00:00:00.000Z", unknown},
      {"process 12 started 2026-01-01T00:00:00.000Z\n",
       "d is in use by another cfgsnap-fleet run (process 12, started 2026-01-01T00:00:00.000Z)"},
      {"process 12 started 2026-01-01T00:00:00.000Z\ntrailing",
       "d is in use by another cfgsnap-fleet run (process 12, started 2026-01-01T00:00:00.000Z)"},
      {"process -12 started 2026-01-01T00:00:00.000Z\n", unknown},
      {"process 12 started \x1b]0;owned\x07\n", unknown},
      {"process 12 started 2026-01-01T00:00:00.000Z \x1b[2J\n", unknown},
      {"process  started 2026-01-01T00:00:00.000Z\n", unknown},
      {"process 12 started \n", unknown},
      {"process 123456789012345678901 started 2026-01-01T00:00:00.000Z\n", unknown},
      {"process 12 started 2026-01-01T00:00:00.000Z0000000000000000000000\n", unknown},
      {"pid 12 started 2026-01-01T00:00:00.000Z\n", unknown},
      {std::string("process 1\0 started 2026-01-01T00:00:00.000Z\n", 45), unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.contents << '"');
    EXPECT_EQ(runLockInUseMessage("d", c.contents), c.message);
  }
}

// acquire returns the lock on success. On refusal it returns null and fills error with the message
// built from the holder's line.
TEST(RunLock, TheHolderWritesItsLineAndASecondAcquireIsRefusedAtOnce) {
  const ScratchDir dir("run-lock");
  std::string error;
  auto lock = RunLock::acquire(dir.path().string(), error);
  ASSERT_NE(lock, nullptr) << error;
  const fs::path file = dir.path() / std::string(kRunLockFileName);
  const std::string line = fileText(file);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(line, match, kHolderLine)) << line;
  EXPECT_EQ(match[1].str(), std::to_string(ownProcessId()));

  // Another open of the same file is another holder, even in this process.
  const auto before = std::chrono::steady_clock::now();
  std::string second;
  EXPECT_EQ(RunLock::acquire(dir.path().string(), second), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  // The refusal names the same process id and start time that the holder wrote into the file.
  EXPECT_EQ(second, dir.path().string() + " is in use by another cfgsnap-fleet run (process " +
                        match[1].str() + ", started " + match[2].str() + ")");

  // Releasing the lock empties the file, and after that a fresh acquire succeeds.
  lock.reset();
  EXPECT_EQ(fileText(file), "") << "a released lock names no holder";
  auto again = RunLock::acquire(dir.path().string(), error);
  EXPECT_NE(again, nullptr) << error;
}

// A file left by an earlier holder (or anyone) holds only the new line.
TEST(RunLock, AnEarlierFilesTextIsReplacedByTheHoldersLine) {
  const ScratchDir dir("run-lock");
  const fs::path file = dir.path() / std::string(kRunLockFileName);
  // The earlier text is much longer than a holder line, and the check below needs the file to
  // match the line exactly. So acquire must truncate the file, not only overwrite its start.
  testing::writePrivateFile(
      file, "process 1 started 2000-01-01T00:00:00.000Z\n" + std::string(1000, 'x') + "\n");
  std::string error;
  auto lock = RunLock::acquire(dir.path().string(), error);
  ASSERT_NE(lock, nullptr) << error;
  std::smatch match;
  const std::string line = fileText(file);
  ASSERT_TRUE(std::regex_match(line, match, kHolderLine)) << line;
  EXPECT_EQ(match[1].str(), std::to_string(ownProcessId()));
}

// A missing directory gives null and an error naming the run lock, and acquire does not create the
// directory.
TEST(RunLock, AMissingDirectoryIsAFailureNotALock) {
  const ScratchDir dir("run-lock");
  std::string error;
  EXPECT_EQ(RunLock::acquire((dir.path() / "missing").string(), error), nullptr);
  EXPECT_NE(error.find("cannot open the run lock"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

#ifndef _WIN32

// A child process that holds the lock on `directory` until killed; its
// readiness comes over a pipe. With `raw`, the child only flocks the file
// and writes no line, as a holder caught between the two steps.
class LockHolder {
 public:
  // The parent's read blocks until the child writes its one byte, which it does only after holding
  // the lock. If the child dies first the read sees end of file and ready_ stays false.
  LockHolder(const fs::path& directory, bool raw) {
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      std::unique_ptr<RunLock> lock;
      int descriptor = -1;
      if (raw) {
        // The raw path takes the same file with O_NOFOLLOW and an exclusive flock, but writes no
        // holder line.
        descriptor = ::open((directory / std::string(kRunLockFileName)).c_str(),
                            O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
        // _exit ends the child without running exit handlers or flushing stdio buffers copied from
        // the parent.
        if (descriptor < 0 || ::flock(descriptor, LOCK_EX) != 0) ::_exit(3);
      } else {
        std::string error;
        lock = RunLock::acquire(directory.string(), error);
        if (!lock) ::_exit(3);
      }
      const char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
      // The child sleeps forever, so the lock stays held until the parent kills it.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // A failed fork leaves pid_ at -1, and then there is no read.
    ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  // The destructor kills the child, so a failing assertion cannot leave a process holding the lock
  // after the test.
  ~LockHolder() { kill(); }

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Ends the child with SIGKILL; gives the signal it died of.
  int kill() {
    // If the child was already killed or never forked, there is nothing to do and the result is 0.
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // The result is -1 when the child ended other than by a signal.
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(RunLock, AnotherProcessIsRefusedWithTheHolderNamedUntilTheHolderIsKilled) {
  const ScratchDir dir("run-lock");
  LockHolder holder(dir.path(), false);
  ASSERT_TRUE(holder.ready());
  std::string error;
  EXPECT_EQ(RunLock::acquire(dir.path().string(), error), nullptr);
  const std::regex expected(
      std::regex_replace(dir.path().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      R"( is in use by another cfgsnap-fleet run \(process )" + std::to_string(holder.pid()) +
      R"(, started \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\))");
  EXPECT_TRUE(std::regex_match(error, expected)) << error;

  // SIGKILL gives the holder no chance to clean up, yet the lock is free afterwards, so it ends
  // with the process.
  EXPECT_EQ(holder.kill(), SIGKILL);
  error.clear();
  auto lock = RunLock::acquire(dir.path().string(), error);
  ASSERT_NE(lock, nullptr) << error;
  std::smatch match;
  const std::string line = fileText(dir.path() / std::string(kRunLockFileName));
  ASSERT_TRUE(std::regex_match(line, match, kHolderLine)) << line;
  EXPECT_EQ(match[1].str(), std::to_string(::getpid()));
}

// The holder has the lock but has written no line. acquire must refuse within a second and say
// unknown, rather than wait for a line to appear.
TEST(RunLock, AHolderThatWroteNoLineYetIsNamedUnknownWithoutAWait) {
  const ScratchDir dir("run-lock");
  LockHolder holder(dir.path(), true);
  ASSERT_TRUE(holder.ready());
  const auto before = std::chrono::steady_clock::now();
  std::string error;
  EXPECT_EQ(RunLock::acquire(dir.path().string(), error), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1000));
  EXPECT_EQ(error,
            dir.path().string() +
                " is in use by another cfgsnap-fleet run (process unknown, started unknown)");
}

TEST(RunLock, TheFileIsCreatedOwnerOnly) {
  const ScratchDir dir("run-lock");
  // With umask 0 the check sees the mode acquire asks for. The mask is restored before the
  // assertion can return early.
  const mode_t old = ::umask(0);
  std::string error;
  auto lock = RunLock::acquire(dir.path().string(), error);
  ::umask(old);
  ASSERT_NE(lock, nullptr) << error;
  struct stat status {};
  // lstat does not follow a link, so S_ISREG proves the lock's name itself is a plain file.
  ASSERT_EQ(::lstat((dir.path() / std::string(kRunLockFileName)).c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

#endif

#ifdef _WIN32

// The child half of the test below: holds the lock on the directory named
// by CFGSNAP_RUN_LOCK_HOLD until its parent ends it. Skipped when run alone.
TEST(RunLockHolder, HoldsTheLockUntilEnded) {
  // Only the parent test below sets this variable, so a normal run of the suite skips this half.
  const char* directory = std::getenv("CFGSNAP_RUN_LOCK_HOLD");
  if (directory == nullptr) GTEST_SKIP() << "the child half of a test of two processes";
  std::string error;
  const auto lock = RunLock::acquire(directory, error);
  if (!lock) std::exit(3);
  ::Sleep(60000);
  std::exit(4);
}

TEST(RunLock, AnotherProcessIsRefusedWithTheHolderNamedUntilTheHolderIsEnded) {
  const ScratchDir dir("run-lock");
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  // The child is this same test binary, run with a filter that selects only the holder test.
  std::wstring command =
      L"\"" + std::wstring(self) + L"\" --gtest_filter=RunLockHolder.HoldsTheLockUntilEnded";
  // The variable is set before CreateProcessW so the child inherits it, and cleared right after so
  // later tests in this process do not see it.
  ASSERT_TRUE(::SetEnvironmentVariableA("CFGSNAP_RUN_LOCK_HOLD", dir.path().string().c_str()));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  const bool started = ::CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                        nullptr, &startup, &child);
  ::SetEnvironmentVariableA("CFGSNAP_RUN_LOCK_HOLD", nullptr);
  ASSERT_TRUE(started);
  const fs::path file = dir.path() / std::string(kRunLockFileName);
  std::smatch match;
  std::string line;
  // The child gives no other signal that it is ready, so the parent polls up to 200 times 50 ms
  // for a complete holder line.
  for (int wait = 0; wait < 200 && !std::regex_match(line, match, kHolderLine); ++wait) {
    ::Sleep(50);
    line = fileText(file);
  }
  ASSERT_TRUE(std::regex_match(line, match, kHolderLine)) << line;
  EXPECT_EQ(match[1].str(), std::to_string(child.dwProcessId));
  std::string error;
  EXPECT_EQ(RunLock::acquire(dir.path().string(), error), nullptr);
  EXPECT_EQ(error, dir.path().string() + " is in use by another cfgsnap-fleet run (process " +
                       match[1].str() + ", started " + match[2].str() + ")");

  ::TerminateProcess(child.hProcess, 9);
  ::WaitForSingleObject(child.hProcess, INFINITE);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  // The child has been terminated and waited for, so the lock must now be free.
  error.clear();
  EXPECT_NE(RunLock::acquire(dir.path().string(), error), nullptr) << error;
}

#endif

// Makes a symbolic link; false when the system refuses (Windows without the
// privilege to make links).
bool symlinkMade(const fs::path& target, const fs::path& link) {
  // On POSIX a link that cannot be made throws, failing the test. On Windows it returns false, so
  // the case is skipped.
  std::error_code failed;
  fs::create_symlink(target, link, failed);
#ifdef _WIN32
  return !failed;
#else
  if (failed) throw fs::filesystem_error("symlink", target, link, failed);
  return true;
#endif
}

// What may be planted at the lock's name by someone who can write DIR: each
// is refused, and the file it leads to keeps its contents.
TEST(RunLock, ANameThatIsNotAPlainFileOfItsOwnIsRefused) {
  struct Case {
    const char* what;
    // False when this system will not make it (a symbolic link on Windows
    // without the privilege).
    bool (*plant)(const fs::path& name, const fs::path& victim);
    const char* reason;
  };
  // A hard link leaves the file with a second name, so it is not a file of its own. A dangling
  // link points at victim.new, which does not exist.
  const Case cases[] = {
      {"symbolic link to a file",
       [](const fs::path& name, const fs::path& victim) { return symlinkMade(victim, name); },
       "is a symbolic link"},
      {"dangling symbolic link",
       [](const fs::path& name, const fs::path& victim) {
         // If acquire followed this link while creating the file, victim.new would appear, which
         // the check at the end of the loop rules out.
         return symlinkMade(victim.string() + ".new", name);
       },
       "is a symbolic link"},
      {"hard link",
       [](const fs::path& name, const fs::path& victim) {
         fs::create_hard_link(victim, name);
         return true;
       },
       "is not a plain file of its own"},
      {"directory",
       [](const fs::path& name, const fs::path&) { return fs::create_directory(name); },
       "is not a plain file of its own"},
#ifndef _WIN32
      {"FIFO",
       [](const fs::path& name, const fs::path&) { return ::mkfifo(name.c_str(), 0600) == 0; },
       "is not a plain file of its own"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScratchDir dir("run-lock");
    const fs::path victim = dir.path() / "victim";
    testing::writePrivateFile(victim, "precious\n");
    const fs::path name = dir.path() / std::string(kRunLockFileName);
    // On Windows a case the system will not make is reported and skipped; on POSIX it fails the
    // test.
    if (!c.plant(name, victim)) {
#ifdef _WIN32
      std::printf("skipped (cannot make it here): %s\n", c.what);
      continue;
#else
      FAIL() << "cannot plant it";
#endif
    }
    std::string error;
    EXPECT_EQ(RunLock::acquire(dir.path().string(), error), nullptr);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // victim keeps its contents, so acquire neither truncated it nor wrote its line through the
    // planted name.
    EXPECT_EQ(fileText(victim), "precious\n");
    EXPECT_FALSE(fs::exists(victim.string() + ".new"));
  }
}

}  // namespace
}  // namespace cfgsnap::fleet
