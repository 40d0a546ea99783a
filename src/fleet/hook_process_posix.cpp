#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

HookEnd runHook(const std::string& command,
                const std::vector<std::pair<std::string, std::string>>& environment,
                std::FILE* output) {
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
  end.started = true;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      end.error = std::string("cannot wait for it: ") + std::strerror(errno);
      return end;
    }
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
