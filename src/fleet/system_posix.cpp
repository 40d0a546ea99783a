/*
 * POSIX versions of the system calls declared in system.h, each reporting failure as strerror text
 * of errno in `error`. Every descriptor is opened with O_CLOEXEC so it does not pass into child
 * processes. The two file creators hand their raw descriptor to streamOf, which turns it into a
 * File or closes it.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "fleet/system.h"

namespace cfgsnap::fleet {

// Example: a soft limit of 1024 with a hard limit of 4096 becomes 4096 and 4096 is returned; if
// setrlimit refuses, 1024 is returned.
std::optional<std::uint64_t> raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // Some systems refuse RLIM_INFINITY as a soft limit for files; the old
    // limit then stays.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

bool othersMayRead(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  return (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

File openSecretFile(const std::string& path, bool& exposed, std::string& error) {
  // O_NOCTTY keeps a terminal device named here from becoming the process's controlling terminal.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (descriptor < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  struct stat status {};
  // When fstat itself fails, status stays zeroed, so S_ISDIR is false and the message says it is
  // not a regular file.
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    error = S_ISDIR(status.st_mode) ? "it is a directory" : "it is not a regular file";
    ::close(descriptor);
    return nullptr;
  }
  // Any group or other bit, including write or execute, counts: 0640 is exposed, 0600 is not.
  exposed = (status.st_mode & (S_IRWXG | S_IRWXO)) != 0;
  // From here the File owns the descriptor and fclose closes it.
  File file(::fdopen(descriptor, "rb"));
  if (!file) {
    error = std::strerror(errno);
    ::close(descriptor);
  }
  return file;
}

bool isTerminal(std::FILE* stream) {
  return ::isatty(::fileno(stream)) == 1;
}

std::uint64_t processId() {
  return static_cast<std::uint64_t>(::getpid());
}

namespace {

// Takes the result of open directly, so a negative value means open failed and errno still holds
// its cause.
File streamOf(int descriptor, const char* mode, std::string& error) {
  if (descriptor < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  File file(::fdopen(descriptor, mode));
  if (!file) {
    error = std::strerror(errno);
    ::close(descriptor);
  }
  return file;
}

}  // namespace

File createNewFile(const std::string& path, unsigned mode, std::string& error) {
  // With O_CREAT, O_EXCL fails on anything already at the name, a dangling link included.
  return streamOf(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         static_cast<mode_t>(mode)),
                  "wb", error);
}

bool flushToDisk(std::FILE* file, std::string& error) {
  // fflush moves the stdio buffer into the kernel first; only then does fsync cover the whole
  // contents.
  if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

void flushDirectoryOf(const std::string& path) {
  // A bare file name has an empty parent, so the current directory "." is flushed instead.
  const std::string directory = std::filesystem::path(path).parent_path().string();
  const int descriptor =
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  ::fsync(descriptor);
  ::close(descriptor);
}

bool setExactMode(std::FILE* file, unsigned mode, std::string& error) {
  if (::fchmod(::fileno(file), static_cast<mode_t>(mode)) == 0) return true;
  error = std::strerror(errno);
  return false;
}

File openAppendFile(const std::string& path, unsigned mode, std::string& error) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                                static_cast<mode_t>(mode));
  // O_NOFOLLOW fails with ELOOP on a link; say what it is.
  if (descriptor < 0 && errno == ELOOP) {
    error = "it is a symbolic link";
    return nullptr;
  }
  return streamOf(descriptor, "ab", error);
}

bool createPrivateDirectory(const std::string& path, std::string& error) {
  std::error_code code;
  const std::filesystem::path directory(path);
  // An existing directory keeps its mode; it is not tightened to 0700.
  if (std::filesystem::is_directory(directory, code)) return true;
  const std::filesystem::path parent = directory.parent_path();
  // Errors here are ignored: a parent that could not be made makes mkdir below fail and report it.
  if (!parent.empty()) std::filesystem::create_directories(parent, code);
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  // Saved before is_directory, which may change errno.
  const int cause = errno;
  // Made meanwhile by someone else: as good as existing.
  if (cause == EEXIST && std::filesystem::is_directory(directory, code)) return true;
  error = std::strerror(cause);
  return false;
}

}  // namespace cfgsnap::fleet
