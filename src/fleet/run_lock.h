// run_lock.h: RunLock, the exclusive hold of one cfgsnap-fleet run on its
// receive directory DIR, from the start of the run to its exit, so that two
// runs never receive into, or commit, the same directory at once.
//
// acquire takes the lock file DIR/.cfgsnap-fleet.lock without waiting: flock
// on POSIX, LockFileEx on Windows. The file is opened, never through a
// symbolic link (O_NOFOLLOW; on Windows a reparse point is refused), and
// created mode 0600 when missing; anything at that name but a plain file
// with one link (a link, a directory, a device, a second name of another
// file) is refused, so that the run never truncates another file. Once the
// lock is held, the file is truncated and the holder's process id and the
// moment the lock was taken are written into it, as
//   process PID started yyyy-mm-ddThh:mm:ss.mmmZ
// The holder owns the file's contents while it holds the lock; the file
// itself stays in DIR when the lock is released (removing it would let a
// third run lock a new file while a second still waits on the old one).
//
// When another process holds the lock, acquire gives null and sets `error`
// to "DIR is in use by another cfgsnap-fleet run (process PID, started
// TIME)"; a holder that has not yet written its line (or a file whose line
// does not read as one) is named "process unknown, started unknown". Any
// other failure (DIR missing, a refused file, an error of the system) also
// gives null, with the reason in `error`.
//
// The lock is released when the object is destroyed, and by the operating
// system when the process ends in any way, SIGKILL included. The object owns
// the open file; it is not copyable.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace cfgsnap::fleet {

class RunLock {
 public:
  static std::unique_ptr<RunLock> acquire(const std::string& directory, std::string& error);
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  struct Handle;

 private:
  explicit RunLock(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// The lock file's name inside DIR.
inline constexpr std::string_view kRunLockFileName = ".cfgsnap-fleet.lock";

// runLockHolderLine gives the line a holder writes into the lock file.
std::string runLockHolderLine(std::uint64_t processId, std::chrono::system_clock::time_point since);

// runLockInUseMessage gives acquire's error for DIR when the lock file holds
// `contents` (at most the first 256 octets of the file). Only a line as
// runLockHolderLine writes it is believed; anything else reads as unknown,
// so no text from the file reaches the message raw.
std::string runLockInUseMessage(const std::string& directory, std::string_view contents);

}  // namespace cfgsnap::fleet
