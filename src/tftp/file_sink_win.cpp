/*
 * Windows sink, which works on full paths converted from UTF-8 to UTF-16 and tests each path's
 * attributes before use instead of holding directory handles. create checks the name with both
 * rule sets, creates missing directories, refuses reparse points and directories on the way and at
 * the final name, and creates the temporary beside the final name with CREATE_NEW. The PartFile
 * writes straight to it; on commit it flushes, rechecks the final name and moves the file over
 * with write-through. removeTemporaries walks DIR with the Find functions.
 */
#include <windows.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "tftp/file_sink.h"

namespace cfgsnap::tftp {
namespace {

// Reads GetLastError at once, so it must precede any call that can reset the code.
std::string systemError(const std::string& step) {
  return step + ": Windows error " + std::to_string(::GetLastError());
}

// The kind of a failure the system reported through GetLastError.
CreateFailure systemFailure() {
  const DWORD code = ::GetLastError();
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ? CreateFailure::noSpace
                                                                   : CreateFailure::system;
}

std::wstring wide(const std::string& text) {
  // Two passes: the first asks for the length in UTF-16 units, and the second converts into a
  // string of that size. Empty input or a failed conversion gives an empty string.
  if (text.empty()) return {};
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        length);
  return result;
}

class WinPartFile final : public PartFile {
 public:
  WinPartFile(HANDLE file, std::wstring temporary, std::wstring target, std::string path)
      : file_(file),
        temporary_(std::move(temporary)),
        target_(std::move(target)),
        path_(std::move(path)) {}

  ~WinPartFile() override {
    // Opened with share mode 0, the file cannot be deleted while this handle is open, so the
    // handle is closed first.
    if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
    if (!committed_) ::DeleteFileW(temporary_.c_str());
  }

  bool write(std::span<const std::uint8_t> octets, std::string& error) override {
    while (!octets.empty()) {
      // WriteFile takes a DWORD length, so each call is capped at 1 GiB: a 3 GiB span takes three
      // calls, and a partial write resumes after what was written.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(octets.size(), 1u << 30));
      DWORD written = 0;
      if (!::WriteFile(file_, octets.data(), chunk, &written, nullptr)) {
        error = systemError("writing " + path_);
        return false;
      }
      octets = octets.subspan(written);
    }
    return true;
  }

  CommitResult commit(std::string& error) override { return commitTo(target_, path_, error); }

  CommitResult commitBeside(std::string_view suffix, std::string& error) override {
    const std::string suffixText(suffix);
    // The suffix lands on the target path: DIR\a\b.cfg with ".suspect" becomes
    // DIR\a\b.cfg.suspect.
    return commitTo(target_ + wide(suffixText), path_ + suffixText, error);
  }

  const std::string& path() const override { return path_; }

 private:
  CommitResult commitTo(const std::wstring& target, const std::string& path, std::string& error) {
    // Data reaches the disk before the handle closes and the rename runs. The handle is then
    // marked invalid so the destructor does not close it again.
    if (!::FlushFileBuffers(file_)) {
      error = systemError("flushing " + path);
      return CommitResult::failed;
    }
    ::CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    // A missing final name passes; an existing link, junction or directory is refused.
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
      error = path + " is not a regular file";
      return CommitResult::failed;
    }
    if (!::MoveFileExW(temporary_.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      error = systemError("renaming into " + path);
      return CommitResult::failed;
    }
    // MOVEFILE_WRITE_THROUGH returns once the rename is on disk: there is
    // no separate directory flush to fail.
    committed_ = true;
    return CommitResult::committed;
  }

  HANDLE file_;
  std::wstring temporary_;
  std::wstring target_;
  std::string path_;
  bool committed_ = false;
};

class WinReceiveDirectory final : public ReceiveDirectory {
 public:
  explicit WinReceiveDirectory(std::string path) : path_(std::move(path)) {}

  std::unique_ptr<PartFile> create(std::string_view name, std::string& error,
                                   CreateFailure& failure) override {
    // Left as refused by every return that does not set it again: the name rules, a link or
    // non-directory on the way, and a link or directory at the final name.
    failure = CreateFailure::refused;
    // The shared rules run first, then the Windows ones; the reason comes from whichever refuses.
    if (!isSafeFileName(name, error) || !isSafeWindowsFileName(name, error)) return nullptr;
    std::string path = path_;
    const std::vector<std::string_view> components = fileNameComponents(name);
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
      // Each directory is tested by its full path. "a/b/c.cfg" checks DIR\a and then DIR\a\b,
      // creating each one that is missing and rereading its attributes.
      path += "\\" + std::string(components[i]);
      const std::wstring directory = wide(path);
      DWORD attributes = ::GetFileAttributesW(directory.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (!::CreateDirectoryW(directory.c_str(), nullptr)) {
          failure = systemFailure();
          error = systemError("creating " + path);
          return nullptr;
        }
        attributes = ::GetFileAttributesW(directory.c_str());
      }
      if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
          !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = path + " is a link or not a directory";
        return nullptr;
      }
    }
    const std::string leaf(components.back());
    // Kept without the leaf, so the temporary is created beside the final name.
    const std::string directory = path;
    path += "\\" + leaf;
    const std::wstring target = wide(path);
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
      error = path + " is a link or a directory";
      return nullptr;
    }
    // CREATE_NEW fails with ERROR_FILE_EXISTS on an existing name, and only that error draws
    // again, up to eight times. Share mode 0 keeps others from opening the temporary while it is
    // held.
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::wstring temporary = wide(directory + "\\" + temporaryFileName(leaf));
      HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        return std::make_unique<WinPartFile>(file, std::move(temporary), target, path);
      }
      if (::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    // systemError reads the code first: the kind must not clobber it.
    error = systemError("creating a temporary file for " + path);
    failure = systemFailure();
    return nullptr;
  }

 public:
  std::optional<std::size_t> removeTemporaries(std::string& error) override {
    std::size_t removed = 0;
    if (!sweep(path_, 0, removed, error)) return std::nullopt;
    return removed;
  }

 private:
  // Deeper than any name the receiver accepts (1024 octets) can reach.
  static constexpr int kDeepest = 512;

  static std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                             nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string result(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                          length, nullptr, nullptr);
    return result;
  }

  static bool sweep(const std::string& path, int depth, std::size_t& removed,
                    std::string& error) {
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(wide(path + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_FILE_NOT_FOUND) return true;
      error = systemError("reading " + path);
      return false;
    }
    std::vector<std::string> subdirectories;
    bool ok = true;
    do {
      const std::string name = narrow(found.cFileName);
      // In a do-while, continue jumps to the FindNextFileW test, so skipped entries still advance
      // the search.
      if (name.empty() || name == "." || name == "..") continue;
      // A reparse point (link, junction) is followed nowhere.
      if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (name != ".git") subdirectories.push_back(name);
      } else if (isTemporaryFileName(name)) {
        const std::string file = path + "\\" + name;
        if (!::DeleteFileW(wide(file).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
          error = systemError("removing " + file);
          ok = false;
          break;
        }
        ++removed;
      }
    } while (::FindNextFileW(search, &found));
    // FindNextFileW ends a complete listing with ERROR_NO_MORE_FILES, and any other code is a read
    // error. The check is skipped when a removal already failed, so that failure's reason stands.
    if (ok && ::GetLastError() != ERROR_NO_MORE_FILES) {
      error = systemError("reading " + path);
      ok = false;
    }
    ::FindClose(search);
    // The search handle is closed before any subdirectory is entered, so only one search is open
    // at a time. A directory at kDeepest is read but not descended.
    if (!ok || depth >= kDeepest) return ok;
    for (const auto& name : subdirectories) {
      if (!sweep(path + "\\" + name, depth + 1, removed, error)) return false;
    }
    return true;
  }

  std::string path_;
};

}  // namespace

std::unique_ptr<ReceiveDirectory> ReceiveDirectory::open(const std::string& path,
                                                         std::string& error) {
  // Only the attributes are checked and nothing is held open, so each create resolves DIR by its
  // path again.
  const DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error = "opening directory " + path + ": not a directory";
    return nullptr;
  }
  return std::make_unique<WinReceiveDirectory>(path);
}

}  // namespace cfgsnap::tftp
