// system.h: what cfgsnap-fleet asks of the operating system beyond sockets
// and timers, one implementation per platform (system_posix.cpp and
// system_win.cpp).
//
// None of these fails loudly: each gives its answer or a plain "cannot
// tell", and the caller decides what to say.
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

// isTerminal is true when the stream is an interactive terminal.
bool isTerminal(std::FILE* stream);

// processId gives this process's id, for names of temporary files.
std::uint64_t processId();

}  // namespace cfgsnap::fleet
