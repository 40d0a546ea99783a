#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "fleet/run_lock.h"

namespace cfgsnap::fleet {

namespace {

std::string systemError(const std::string& step, int number) {
  return step + ": " + std::strerror(number);
}

// The holder's line, read without ever reading past 256 octets.
std::string readHolder(int descriptor) {
  char buffer[256];
  const ssize_t got = ::pread(descriptor, buffer, sizeof buffer, 0);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

bool writeAll(int descriptor, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote =
        ::pwrite(descriptor, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

struct RunLock::Handle {
  int descriptor = -1;
  bool locked = false;
  ~Handle() {
    if (descriptor < 0) return;
    // While still held: a file left with a line names a live holder only.
    // A failure leaves the line, which then names no live process; with
    // _FORTIFY_SOURCE the result cannot be dropped by a cast to void.
    if (locked) {
      [[maybe_unused]] const int truncated = ::ftruncate(descriptor, 0);
    }
    ::close(descriptor);
  }
};

RunLock::RunLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

RunLock::~RunLock() = default;

std::unique_ptr<RunLock> RunLock::acquire(const std::string& directory, std::string& error) {
  const std::string path = directory + "/" + std::string(kRunLockFileName);
  auto handle = std::make_unique<Handle>();
  // O_NONBLOCK: a FIFO planted at the name must not hang the open; the
  // check below refuses it.
  handle->descriptor =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (handle->descriptor < 0) {
    const int number = errno;
    if (number == ELOOP) {
      error = path + " is a symbolic link; not using it as the run lock";
    } else if (number == EISDIR) {
      error = path + " is not a plain file of its own; not using it as the run lock";
    } else {
      error = systemError("cannot open the run lock " + path, number);
    }
    return nullptr;
  }
  struct stat status {};
  if (::fstat(handle->descriptor, &status) != 0) {
    error = systemError("cannot read the run lock " + path, errno);
    return nullptr;
  }
  // A second name of another file would be truncated below.
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) {
    error = path + " is not a plain file of its own; not using it as the run lock";
    return nullptr;
  }
  if (::flock(handle->descriptor, LOCK_EX | LOCK_NB) != 0) {
    const int number = errno;
    if (number != EWOULDBLOCK) {
      error = systemError("cannot lock " + path, number);
      return nullptr;
    }
    // The holder writes its line just after taking the lock; a reader that
    // comes in between waits a moment for it, no longer.
    std::string holder = readHolder(handle->descriptor);
    for (int wait = 0; wait < 20 && holder.find('\n') == std::string::npos; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      holder = readHolder(handle->descriptor);
    }
    error = runLockInUseMessage(directory, holder);
    return nullptr;
  }
  handle->locked = true;
  const std::string line =
      runLockHolderLine(static_cast<std::uint64_t>(::getpid()), std::chrono::system_clock::now());
  if (::ftruncate(handle->descriptor, 0) != 0 || !writeAll(handle->descriptor, line)) {
    error = systemError("cannot write the run lock " + path, errno);
    return nullptr;
  }
  return std::unique_ptr<RunLock>(new RunLock(std::move(handle)));
}

}  // namespace cfgsnap::fleet
