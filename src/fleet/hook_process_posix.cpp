#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "fleet/hook_process.h"

extern char** environ;

namespace cfgsnap::fleet {

namespace {

// The environment as the child gets it, built before fork: after fork in a
// process with threads only async-signal-safe calls are allowed.
std::vector<std::string> childEnvironment(
    const std::vector<std::pair<std::string, std::string>>& environment) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : environment) replaced = replaced || key == name;
    if (!replaced) entries.push_back(text);
  }
  for (const auto& [key, value] : environment) entries.push_back(key + "=" + value);
  return entries;
}

// Whether the child has ended; waits for it when `block`. False with `error`
// set when it cannot be waited for.
bool reaped(pid_t child, bool block, int& status, std::string& error) {
  for (;;) {
    const pid_t got = ::waitpid(child, &status, block ? 0 : WNOHANG);
    if (got == child) return true;
    if (got == 0) return false;
    if (errno != EINTR) {
      error = std::string("cannot wait for it: ") + std::strerror(errno);
      return false;
    }
  }
}

}  // namespace

HookEnd runHook(const std::string& command,
                const std::vector<std::pair<std::string, std::string>>& environment,
                std::FILE* output, const HookLimits& limits,
                const std::function<bool()>& stopWanted) {
  HookEnd end;
  std::vector<std::string> entries = childEnvironment(environment);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string shell = "/bin/sh";
  std::string dashC = "-c";
  std::string script = command;
  char* argv[] = {shell.data(), dashC.data(), script.data(), nullptr};
  const int nullInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullInput < 0) {
    end.error = std::string("cannot open /dev/null: ") + std::strerror(errno);
    return end;
  }
  std::fflush(nullptr);
  const int target = ::fileno(output);
  // For kernels without close_range (before 5.9): every descriptor the
  // limit allows, counted before fork.
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  const int lastDescriptor = openMax > 3 && openMax < (1L << 24) ? static_cast<int>(openMax) : 1 << 16;
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here to exec.
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::setpgid(0, 0);
    if (::dup2(nullInput, 0) < 0 || ::dup2(target, 1) < 0 || ::dup2(target, 2) < 0) ::_exit(126);
    // Neither the run lock nor a socket may outlive the run in a hook's
    // background child.
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
      for (int descriptor = 3; descriptor < lastDescriptor; ++descriptor) ::close(descriptor);
    }
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  const int forkError = errno;
  ::close(nullInput);
  if (child < 0) {
    end.error = std::string("cannot start /bin/sh: ") + std::strerror(forkError);
    return end;
  }
  // Set on both sides of the fork, so that the group exists before the
  // first kill whichever runs first.
  ::setpgid(child, child);
  end.started = true;
  int status = 0;
  // A few milliseconds between looks: the hook is one process at the end
  // of a run, and its limit is counted in seconds.
  constexpr auto kLook = std::chrono::milliseconds(10);
  const auto started = std::chrono::steady_clock::now();
  auto killAt = std::chrono::steady_clock::time_point::max();
  for (;;) {
    if (reaped(child, false, status, end.error)) break;
    if (!end.error.empty()) return end;
    const auto now = std::chrono::steady_clock::now();
    if (killAt == std::chrono::steady_clock::time_point::max()) {
      if (now - started >= limits.limit) {
        end.timedOut = true;
      } else if (stopWanted && stopWanted()) {
        end.stopped = true;
      }
      if (end.timedOut || end.stopped) {
        ::kill(-child, SIGTERM);
        killAt = now + limits.grace;
      }
    } else if (now >= killAt) {
      end.killed = true;
      ::kill(-child, SIGKILL);
      if (!reaped(child, true, status, end.error)) return end;
      break;
    }
    std::this_thread::sleep_for(kLook);
  }
  if (WIFEXITED(status)) {
    end.exited = true;
    end.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

}  // namespace cfgsnap::fleet
