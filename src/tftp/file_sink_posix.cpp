/*
 * POSIX sink, which resolves names by descriptors rather than full paths, so each step is checked
 * against what was actually opened. The ReceiveDirectory keeps a descriptor of DIR. create
 * duplicates that descriptor, walks down with openat and O_NOFOLLOW while creating missing
 * directories, and hands the final directory's descriptor and an exclusively created temporary
 * file to a PartFile. The PartFile buffers writes; its commit flushes, syncs, renames within the
 * held directory and syncs that directory. removeTemporaries sweeps DIR through descriptors and
 * streams of its own.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "tftp/file_sink.h"

namespace cfgsnap::tftp {
namespace {

// Reads errno at once, so it must come before any call that can change errno.
std::string systemError(const std::string& step) {
  return step + ": " + std::strerror(errno);
}

// The kind of a failure the system reported through errno.
CreateFailure systemFailure() {
  return errno == ENOSPC || errno == EDQUOT ? CreateFailure::noSpace : CreateFailure::system;
}

// Descriptor owns one file descriptor.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Keeping the directory's descriptor makes the later rename happen in the directory checked at
// create, whatever a path to it resolves to by then.
class PosixPartFile final : public PartFile {
 public:
  PosixPartFile(Descriptor directory, Descriptor file, std::string leaf, std::string temporary,
                std::string path)
      : directory_(std::move(directory)),
        file_(std::move(file)),
        leaf_(std::move(leaf)),
        temporary_(std::move(temporary)),
        path_(std::move(path)) {
    buffer_.reserve(kBufferSize);
  }

  ~PosixPartFile() override {
    if (!committed_) {
      file_.reset();
      ::unlinkat(directory_.get(), temporary_.c_str(), 0);
    }
  }

  bool write(std::span<const std::uint8_t> octets, std::string& error) override {
    // Small writes gather in the buffer. With 10 KiB buffered, 8 KiB more exceeds 16 KiB, so the
    // 10 KiB go out first and the 8 KiB are buffered. A piece of 16 KiB or more is written
    // directly, and only once the buffer is empty.
    if (buffer_.size() + octets.size() > kBufferSize && !flush(error)) return false;
    if (octets.size() >= kBufferSize) return writeAll(octets, error);
    buffer_.insert(buffer_.end(), octets.begin(), octets.end());
    return true;
  }

  CommitResult commit(std::string& error) override { return commitTo(leaf_, path_, error); }

  CommitResult commitBeside(std::string_view suffix, std::string& error) override {
    // The temporary and the final name stay in the same directory: leaf "b.cfg" with ".suspect"
    // renames into "b.cfg.suspect" beside the previous "b.cfg".
    return commitTo(leaf_ + std::string(suffix), path_ + std::string(suffix), error);
  }

  const std::string& path() const override { return path_; }

 private:
  CommitResult commitTo(const std::string& leaf, const std::string& path, std::string& error) {
    // Order matters: buffered octets are written and synced before the rename, so the final name
    // never points at data not yet on disk.
    if (!flush(error)) return CommitResult::failed;
    if (::fsync(file_.get()) != 0) {
      error = systemError("flushing " + path);
      return CommitResult::failed;
    }
    file_.reset();
    // The final name may have become a link or a directory since create().
    struct stat status {};
    // A final name that does not exist passes; only an existing entry that is not a regular file
    // is refused.
    if (::fstatat(directory_.get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(status.st_mode)) {
      error = path + " is not a regular file";
      return CommitResult::failed;
    }
    if (::renameat(directory_.get(), temporary_.c_str(), directory_.get(), leaf.c_str()) != 0) {
      error = systemError("renaming into " + path);
      return CommitResult::failed;
    }
    // Set as soon as the rename succeeds, so the destructor no longer unlinks. Every failure
    // before this point leaves the flag false, and the temporary is then removed.
    committed_ = true;
    // The rename is durable only once the directory is on disk; the file is
    // in place and complete whatever comes of it.
    if (::fsync(directory_.get()) != 0) {
      error = "the directory of " + path + " could not be flushed to disk: " +
              std::strerror(errno) + "; the file is in place but may not survive a power loss";
      return CommitResult::inPlaceNotFlushed;
    }
    return CommitResult::committed;
  }

  // Small, since a thousand transfers may each hold one at once.
  static constexpr std::size_t kBufferSize = 16 * 1024;

  bool flush(std::string& error) {
    const bool ok = writeAll(buffer_, error);
    buffer_.clear();
    return ok;
  }

  bool writeAll(std::span<const std::uint8_t> octets, std::string& error) {
    while (!octets.empty()) {
      // A short write resumes with the rest, and a call interrupted by a signal is repeated.
      const ssize_t written = ::write(file_.get(), octets.data(), octets.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        error = systemError("writing " + path_);
        return false;
      }
      octets = octets.subspan(static_cast<std::size_t>(written));
    }
    return true;
  }

  Descriptor directory_;
  Descriptor file_;
  std::string leaf_;
  std::string temporary_;
  std::string path_;
  std::vector<std::uint8_t> buffer_;
  bool committed_ = false;
};

class PosixReceiveDirectory final : public ReceiveDirectory {
 public:
  PosixReceiveDirectory(Descriptor root, std::string path)
      : root_(std::move(root)), path_(std::move(path)) {}

  std::unique_ptr<PartFile> create(std::string_view name, std::string& error,
                                   CreateFailure& failure) override {
    // Every return that does not set it again reports refused: the name checks, a link or
    // non-directory on the way, and a non-regular final name.
    failure = CreateFailure::refused;
    if (!isSafeFileName(name, error)) return nullptr;
    // A duplicate, so the walk can replace it with deeper descriptors without ever closing root_.
    Descriptor directory(::dup(root_.get()));
    if (!directory.valid()) {
      failure = systemFailure();
      error = systemError("opening " + path_);
      return nullptr;
    }
    std::string path = path_;
    const std::vector<std::string_view> components = fileNameComponents(name);
    // Every component but the last is a directory. "a/b/c.cfg" opens or creates a and then b, and
    // leaves c.cfg as the leaf under the path DIR/a/b/c.cfg.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
      const std::string component(components[i]);
      path += "/" + component;
      auto next = openDirectory(directory.get(), component);
      if (!next.valid() && errno == ENOENT) {
        // EEXIST is accepted when the entry appeared after the failed open. The reopen below
        // applies the same no-follow checks to whatever is there.
        if (::mkdirat(directory.get(), component.c_str(), 0700) != 0 && errno != EEXIST) {
          failure = systemFailure();
          error = systemError("creating " + path);
          return nullptr;
        }
        next = openDirectory(directory.get(), component);
      }
      if (!next.valid()) {
        // O_NOFOLLOW fails with ELOOP on a link and O_DIRECTORY with ENOTDIR on anything else;
        // both are refusals by the rules, and any other error is the system's.
        const bool refused = errno == ELOOP || errno == ENOTDIR;
        if (!refused) failure = systemFailure();
        error = refused ? path + " is a link or not a directory" : systemError("opening " + path);
        return nullptr;
      }
      directory = std::move(next);
    }
    std::string leaf(components.back());
    path += "/" + leaf;

    struct stat status {};
    if (::fstatat(directory.get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(status.st_mode)) {
      error = path + (S_ISLNK(status.st_mode) ? " is a symbolic link" : " is not a regular file");
      return nullptr;
    }

    // O_CREAT with O_EXCL and O_NOFOLLOW never opens an existing entry, link or not. Only a name
    // collision draws again, at most eight times, after which the EEXIST is reported as a system
    // failure.
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string temporary = temporaryFileName(leaf);
      Descriptor file(::openat(directory.get(), temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (file.valid()) {
        return std::make_unique<PosixPartFile>(std::move(directory), std::move(file),
                                               std::move(leaf), std::move(temporary),
                                               std::move(path));
      }
      if (errno != EEXIST) break;
    }
    failure = systemFailure();
    error = systemError("creating a temporary file for " + path);
    return nullptr;
  }

 private:
  static Descriptor openDirectory(int parent, const std::string& name) {
    return Descriptor(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }

  // Deeper than any name the receiver accepts (1024 octets) can reach.
  static constexpr int kDeepest = 512;

 public:
  std::optional<std::size_t> removeTemporaries(std::string& error) override {
    std::size_t removed = 0;
    // A description of its own: the walk's reading position is not root_'s.
    Descriptor root(::openat(root_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
      error = systemError("opening " + path_);
      return std::nullopt;
    }
    if (!sweep(std::move(root), path_, 0, removed, error)) return std::nullopt;
    return removed;
  }

 private:
  // sweep takes over `directory` and reads it through a stream of its own.
  static bool sweep(Descriptor directory, const std::string& path, int depth,
                    std::size_t& removed, std::string& error) {
    // The stream reads from the start whatever the descriptor read before.
    ::lseek(directory.get(), 0, SEEK_SET);
    // Once the stream exists it owns the descriptor and closedir closes it, so the Descriptor lets
    // go of it. If fdopendir fails, the Descriptor still closes it on return.
    DIR* stream = ::fdopendir(directory.get());
    if (stream == nullptr) {
      error = systemError("reading " + path);
      return false;
    }
    const int fd = directory.get();
    (void)directory.release();
    const auto closeStream = [stream] { ::closedir(stream); };
    std::vector<std::string> subdirectories;
    for (;;) {
      // Cleared so that a null entry with errno still zero is told apart as the end of the
      // directory rather than a read error.
      errno = 0;
      const dirent* entry = ::readdir(stream);
      if (entry == nullptr) {
        if (errno != 0) {
          error = systemError("reading " + path);
          closeStream();
          return false;
        }
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat status {};
      if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(status.st_mode)) {
        // Subdirectories are only noted here and swept after the listing ends. This level's stream
        // stays open while they are swept, so the number of open streams grows with depth.
        if (name != ".git") subdirectories.push_back(name);
      } else if (S_ISREG(status.st_mode) && isTemporaryFileName(name)) {
        if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
          error = systemError("removing " + path + "/" + name);
          closeStream();
          return false;
        }
        ++removed;
      }
    }
    bool ok = true;
    // Depth 0 is DIR; a directory at kDeepest is read, but its subdirectories are not entered.
    if (depth < kDeepest) {
      for (const auto& name : subdirectories) {
        Descriptor child(openDirectory(fd, name));
        // Replaced by a link or removed meanwhile: nothing of ours.
        if (!child.valid() && (errno == ELOOP || errno == ENOTDIR || errno == ENOENT)) continue;
        if (!child.valid()) {
          error = systemError("opening " + path + "/" + name);
          ok = false;
          break;
        }
        if (!sweep(std::move(child), path + "/" + name, depth + 1, removed, error)) {
          ok = false;
          break;
        }
      }
    }
    closeStream();
    return ok;
  }

  Descriptor root_;
  std::string path_;
};

}  // namespace

std::unique_ptr<ReceiveDirectory> ReceiveDirectory::open(const std::string& path,
                                                         std::string& error) {
  // DIR itself is opened by its path, without O_NOFOLLOW; the no-follow walk starts below it.
  Descriptor root(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    error = systemError("opening directory " + path);
    return nullptr;
  }
  return std::make_unique<PosixReceiveDirectory>(std::move(root), path);
}

}  // namespace cfgsnap::tftp
