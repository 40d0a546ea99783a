// kill_probe.cpp: libcfgsnap_kill_probe.so, loaded into a program under test
// with LD_PRELOAD, tells a test where the program is in its work on files
// and may hold it there, so that the test can kill it at a chosen point
// (tests/fleet/fleet_kill_test.cpp). Linux only; nothing in the program
// itself knows of it.
//
// It wraps open, open64, openat, openat64, rename, renameat, renameat2,
// link, linkat, fsync and fdatasync. After each call that succeeds and
// either creates a file exclusively (O_CREAT|O_EXCL), renames one, links
// one to a new name (as libgit2 puts its objects in place) or flushes one
// to disk, it appends one line to the file named by CFGSNAP_PROBE_TRACE:
//
//   create PATH
//   rename FROM -> TO
//   link FROM -> TO
//   fsync PATH
//
// PATH, FROM and TO are as the program passed them (relative to the
// directory descriptor for the *at calls); fsync's PATH is the flushed
// descriptor's, as /proc/self/fd names it (a file or a directory). Each
// line is one write() with O_APPEND, so a line is whole even when the
// program is killed right after it.
//
// CFGSNAP_PROBE_PAUSE="KIND:TEXT#N:MS" holds the calling thread for MS
// milliseconds right after the N-th (1-based) line of KIND ("create",
// "rename" or "link") that contains TEXT has been written. Without the variables the
// calls pass straight through; a malformed pause is ignored, since the test
// then sees its event never arrive.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using OpenFunction = int (*)(const char*, int, ...);
using OpenAtFunction = int (*)(int, const char*, int, ...);
using RenameFunction = int (*)(const char*, const char*);
using RenameAtFunction = int (*)(int, const char*, int, const char*);
using RenameAt2Function = int (*)(int, const char*, int, const char*, unsigned int);
using LinkAtFunction = int (*)(int, const char*, int, const char*, int);
using SyncFunction = int (*)(int);

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

struct Pause {
  bool wanted = false;
  char kind[16] = {};
  char text[256] = {};
  long count = 0;
  long milliseconds = 0;
};

// Parsed once, on the first event; the environment does not change under
// the program.
const Pause& pause() {
  static const Pause parsed = [] {
    Pause result;
    const char* value = std::getenv("CFGSNAP_PROBE_PAUSE");
    if (value == nullptr) return result;
    const char* colon = std::strchr(value, ':');
    const char* hash = std::strrchr(value, '#');
    if (colon == nullptr || hash == nullptr || hash < colon) return result;
    const char* lastColon = std::strchr(hash, ':');
    if (lastColon == nullptr) return result;
    const auto kindLength = static_cast<std::size_t>(colon - value);
    const auto textLength = static_cast<std::size_t>(hash - colon - 1);
    if (kindLength >= sizeof result.kind || textLength >= sizeof result.text) return result;
    std::memcpy(result.kind, value, kindLength);
    std::memcpy(result.text, colon + 1, textLength);
    result.count = std::strtol(hash + 1, nullptr, 10);
    result.milliseconds = std::strtol(lastColon + 1, nullptr, 10);
    result.wanted = result.count > 0 && result.milliseconds > 0;
    return result;
  }();
  return parsed;
}

std::atomic<long> matched{0};

void report(const char* kind, const char* first, const char* second) {
  const char* path = std::getenv("CFGSNAP_PROBE_TRACE");
  if (path == nullptr) return;
  const int saved = errno;
  char line[8192];
  const int length = second == nullptr
                         ? std::snprintf(line, sizeof line, "%s %s\n", kind, first)
                         : std::snprintf(line, sizeof line, "%s %s -> %s\n", kind, first, second);
  static const OpenFunction realOpen = next<OpenFunction>("open");
  const int fd = realOpen(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && length > 0) {
    const auto size = static_cast<std::size_t>(length) < sizeof line
                          ? static_cast<std::size_t>(length)
                          : sizeof line - 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, line, size);
    ::close(fd);
  }
  const Pause& wanted = pause();
  if (wanted.wanted && std::strcmp(kind, wanted.kind) == 0 &&
      std::strstr(line, wanted.text) != nullptr && matched.fetch_add(1) + 1 == wanted.count) {
    timespec time{wanted.milliseconds / 1000, (wanted.milliseconds % 1000) * 1'000'000};
    while (::nanosleep(&time, &time) != 0 && errno == EINTR) {
    }
  }
  errno = saved;
}

// The path of an open descriptor, for the trace.
void reportFlush(int descriptor) {
  if (std::getenv("CFGSNAP_PROBE_TRACE") == nullptr) return;
  const int saved = errno;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  char target[4096];
  const ssize_t length = ::readlink(link, target, sizeof target - 1);
  errno = saved;
  if (length <= 0) return;
  target[length] = '\0';
  report("fsync", target, nullptr);
}

bool createsExclusively(int flags) {
  return (flags & O_CREAT) != 0 && (flags & O_EXCL) != 0;
}

mode_t modeOf(int flags, va_list arguments) {
  const bool hasMode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return hasMode ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  static const OpenFunction real = next<OpenFunction>("open");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  const int fd = real(path, flags, mode);
  if (fd >= 0 && createsExclusively(flags)) report("create", path, nullptr);
  return fd;
}

int open64(const char* path, int flags, ...) {
  static const OpenFunction real = next<OpenFunction>("open64");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  const int fd = real(path, flags, mode);
  if (fd >= 0 && createsExclusively(flags)) report("create", path, nullptr);
  return fd;
}

int openat(int directory, const char* path, int flags, ...) {
  static const OpenAtFunction real = next<OpenAtFunction>("openat");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  const int fd = real(directory, path, flags, mode);
  if (fd >= 0 && createsExclusively(flags)) report("create", path, nullptr);
  return fd;
}

int openat64(int directory, const char* path, int flags, ...) {
  static const OpenAtFunction real = next<OpenAtFunction>("openat64");
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  const int fd = real(directory, path, flags, mode);
  if (fd >= 0 && createsExclusively(flags)) report("create", path, nullptr);
  return fd;
}

int rename(const char* from, const char* to) {
  static const RenameFunction real = next<RenameFunction>("rename");
  const int result = real(from, to);
  if (result == 0) report("rename", from, to);
  return result;
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
  static const RenameAtFunction real = next<RenameAtFunction>("renameat");
  const int result = real(fromDirectory, from, toDirectory, to);
  if (result == 0) report("rename", from, to);
  return result;
}

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
              unsigned int flags) {
  static const RenameAt2Function real = next<RenameAt2Function>("renameat2");
  const int result = real(fromDirectory, from, toDirectory, to, flags);
  if (result == 0) report("rename", from, to);
  return result;
}

int fsync(int descriptor) {
  static const SyncFunction real = next<SyncFunction>("fsync");
  const int result = real(descriptor);
  if (result == 0) reportFlush(descriptor);
  return result;
}

int fdatasync(int descriptor) {
  static const SyncFunction real = next<SyncFunction>("fdatasync");
  const int result = real(descriptor);
  if (result == 0) reportFlush(descriptor);
  return result;
}

int link(const char* from, const char* to) {
  static const RenameFunction real = next<RenameFunction>("link");
  const int result = real(from, to);
  if (result == 0) report("link", from, to);
  return result;
}

int linkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) {
  static const LinkAtFunction real = next<LinkAtFunction>("linkat");
  const int result = real(fromDirectory, from, toDirectory, to, flags);
  if (result == 0) report("link", from, to);
  return result;
}

}  // extern "C"
