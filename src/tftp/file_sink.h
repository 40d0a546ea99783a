// file_sink.h: ReceiveDirectory and PartFile, where received files go.
//
// A received file is written to a fresh temporary name beside its final
// name, flushed to disk, and renamed over the final name only when the
// whole file has arrived; the directory entry is then flushed too. A file
// that is abandoned (destroyed without a successful commit) is removed, and
// the previous copy under the final name stays as it was.
//
// Nothing is ever written outside the directory: names are checked by
// isSafeFileName, every directory on the way is opened relative to the one
// before it without following symbolic links (O_NOFOLLOW with openat on
// POSIX; on Windows reparse points are refused), and a final name that is a
// symbolic link or anything but a regular file is refused. Missing
// directories inside DIR are created. Files are created readable by their
// owner only (0600 on POSIX), directories 0700, since configurations hold
// secrets.
//
// One implementation per platform: file_sink_posix.cpp, file_sink_win.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cfgsnap::tftp {

// isSafeFileName accepts a relative name of '/'-separated components and
// nothing else. False, with the reason, for: an empty name; a name over 1024
// octets; an absolute name; an empty, "." or ".." component; a NUL, a
// backslash or another control character. Every sink checks names with it.
[[nodiscard]] bool isSafeFileName(std::string_view name, std::string& reason);

// isSafeWindowsFileName: the further refusals of the Windows sink, for a
// name isSafeFileName accepted, since Windows takes such names for devices,
// streams or drives whatever the directory. False, with the reason, for:
// one of :*?"<>|; a component ending in a dot or a space (Windows drops
// them); a component whose part before its first dot is a device name (CON,
// PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, in any case). Pure text: it is built
// and tested on every platform.
[[nodiscard]] bool isSafeWindowsFileName(std::string_view name, std::string& reason);

// temporaryFileName is the name a file whose final name is `leaf` is
// received under, in the same directory, until its commit: "." LEAF
// ".part-" and twelve random hexadecimal digits, fresh at each call. The
// sinks create it exclusively and draw again when it exists.
std::string temporaryFileName(std::string_view leaf);

// isTemporaryFileName: whether `name` (one component) has the shape
// temporaryFileName gives: a dot, a non-empty leaf, ".part-" and twelve
// lowercase hexadecimal digits, nothing else.
[[nodiscard]] bool isTemporaryFileName(std::string_view name);

// fileNameComponents splits a name at every '/': "a/b" gives {"a", "b"},
// "a/" gives {"a", ""}, "" gives {""}. The views point into `name`, which
// must outlive them.
std::vector<std::string_view> fileNameComponents(std::string_view name);

// What PartFile::commit achieved: nothing (failed: the temporary file is
// removed and the previous copy untouched); the file complete under its
// final name and on disk (committed); or the file complete under its final
// name, but its directory could not be flushed, so that a power loss may
// still bring the previous copy back (inPlaceNotFlushed). The file is saved
// in the last case too: nothing can undo the rename, and an upload retried
// would meet the same disk.
enum class CommitResult { failed, committed, inPlaceNotFlushed };

// PartFile: one file being received. Owned by whoever created it; destroying
// it before a successful commit removes the temporary file.
class PartFile {
 public:
  virtual ~PartFile() = default;
  // write appends octets. False, with the reason, when the system refuses
  // (disk full, I/O error); the file is then useless and should be dropped.
  [[nodiscard]] virtual bool write(std::span<const std::uint8_t> octets, std::string& error) = 0;
  // commit flushes the file to disk, renames it over the final name and
  // flushes the directory. failed, with the reason, when any step up to the
  // rename fails; the temporary file is then removed and the previous copy
  // is untouched. inPlaceNotFlushed, with a warning that says so, when only
  // the directory's flush failed. Called at most once.
  [[nodiscard]] virtual CommitResult commit(std::string& error) = 0;
  // commitBeside is commit under the final name with `suffix` appended
  // (".suspect" makes "a/b.cfg" into "a/b.cfg.suspect"), in the same
  // directory, with the same checks: it lets a host keep a file it does not
  // trust beside the previous copy instead of over it. The suffix must keep
  // the name one the sink accepts. Called at most once, and never together
  // with commit.
  [[nodiscard]] virtual CommitResult commitBeside(std::string_view suffix, std::string& error) = 0;
  // The final name, as DIR joined with the file name.
  virtual const std::string& path() const = 0;
};

// Why ReceiveDirectory::create gave no file: the rules refuse the name or
// what is on its way (a link, a non-directory, a final name that is not a
// regular file); the file system is full (or the quota reached); the
// system failed otherwise (a read-only file system, permissions, I/O).
// The receiver answers the first with "access violation", the others as
// its own failures.
enum class CreateFailure { refused, noSpace, system };

// ReceiveDirectory: an open directory that received files go into. Owned by
// its creator; it must outlive the PartFiles it creates.
class ReceiveDirectory {
 public:
  virtual ~ReceiveDirectory() = default;
  // open opens an existing directory. Null, with the reason, when it cannot
  // be opened or is not a directory.
  static std::unique_ptr<ReceiveDirectory> open(const std::string& path, std::string& error);
  // create checks the name, walks to its directory and creates the
  // temporary file. Null, with the reason and its kind, when the name is
  // refused, a component on the way or the final name is a link or not of
  // the right kind, or the system refuses.
  virtual std::unique_ptr<PartFile> create(std::string_view name, std::string& error,
                                           CreateFailure& failure) = 0;
  // removeTemporaries removes the temporary files an earlier receiver left
  // behind (killed before it could drop them): every regular file whose
  // name isTemporaryFileName accepts, in DIR and its subdirectories. It
  // follows no link, does not descend into ".git", and leaves every other
  // entry alone. Call it only while no receiver writes into DIR. How many
  // files it removed; nothing, with the reason, when a directory cannot be
  // read or a file cannot be removed (those found before are gone).
  virtual std::optional<std::size_t> removeTemporaries(std::string& error) = 0;
  // create, for callers that need no kind.
  std::unique_ptr<PartFile> create(std::string_view name, std::string& error) {
    CreateFailure ignored = CreateFailure::refused;
    return create(name, error, ignored);
  }
};

}  // namespace cfgsnap::tftp
