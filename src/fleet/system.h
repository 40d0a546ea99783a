// system.h: what cfgsnap-fleet asks of the operating system beyond sockets
// and timers, one implementation per platform (system_posix.cpp and
// system_win.cpp).
//
// None of these fails loudly: each gives its answer or a plain "cannot
// tell" (or a reason in `error`), and the caller decides what to say.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace cfgsnap::fleet {

// File: a stdio stream that is closed when it goes.
struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// raiseOpenFileLimit raises the process's soft limit on open files to its
// hard limit and gives the soft limit now in force; nothing when the system
// sets no such limit on sockets (Windows) or it is unlimited.
std::optional<std::uint64_t> raiseOpenFileLimit();

// othersMayRead is true when the file at `path` may be read by users other
// than its owner (its group or everyone). False when it cannot be told, and
// always on Windows, whose access lists this does not judge.
bool othersMayRead(const std::string& path);

// openSecretFile opens the regular file at `path` for reading and sets
// `exposed` when its group or other users may read or write it, judged on
// the file opened (not on the name, which may change in between). On
// Windows `exposed` is always false: its access lists are not judged here.
// Null and the system's reason in `error` when it cannot be opened or is
// not a regular file.
File openSecretFile(const std::string& path, bool& exposed, std::string& error);

// isTerminal is true when the stream is an interactive terminal.
bool isTerminal(std::FILE* stream);

// processId gives this process's id.
std::uint64_t processId();

#ifdef _WIN32
// wide gives a UTF-8 path as the UTF-16 text Windows' file calls take;
// empty for empty or invalid UTF-8 text.
std::wstring wide(const std::string& text);
#endif

// createNewFile creates the file `path` for writing, only if nothing at all
// is there: an existing file or a symbolic link (even a dangling one) at
// `path` makes it fail, so a planted link can never redirect the write.
// `mode` gives the POSIX permission bits (the umask still applies; Windows
// ignores them). Null and the system's reason in `error` when it fails.
File createNewFile(const std::string& path, unsigned mode, std::string& error);

// flushToDisk writes out `file`'s buffer and asks the system to put its
// contents on the disk (fsync; FlushFileBuffers on Windows), so that a file
// renamed into place afterwards is never found empty or cut after a power
// loss. False, with the system's reason in `error`, when it fails.
[[nodiscard]] bool flushToDisk(std::FILE* file, std::string& error);

// flushDirectoryOf puts the directory that holds `path` on the disk, so
// that a rename into it survives a power loss. Best effort: a directory
// that cannot be opened or flushed is passed over (Windows has no such
// call; its renames go through the file system's own journal).
void flushDirectoryOf(const std::string& path);

// setExactMode gives the open `file` the POSIX permission bits `mode`
// whatever the umask, for a file that another user's program reads (the
// metrics file, read by node_exporter). Windows ignores it. False, with the
// system's reason in `error`, when it fails.
[[nodiscard]] bool setExactMode(std::FILE* file, unsigned mode, std::string& error);

// openAppendFile opens `path` for appending, creating it with `mode` when
// missing; it refuses a symbolic link at `path` (and on Windows any reparse
// point). Null and the reason in `error` when it fails.
File openAppendFile(const std::string& path, unsigned mode, std::string& error);

// createPrivateDirectory makes the directory `path`, its missing parents
// with the system's default mode and `path` itself readable by its owner
// alone (0700; on Windows, as the parent's access list gives). An existing
// directory is left as it is. False and the reason in `error` when it
// cannot be made.
[[nodiscard]] bool createPrivateDirectory(const std::string& path, std::string& error);

}  // namespace cfgsnap::fleet
