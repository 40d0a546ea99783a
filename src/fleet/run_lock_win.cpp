#include <windows.h>

#include <thread>

#include "fleet/run_lock.h"
#include "fleet/system.h"

namespace cfgsnap::fleet {

namespace {

std::string systemError(const std::string& step) {
  return step + ": Windows error " + std::to_string(::GetLastError());
}

// The lock covers one byte far past the holder's line: a locked range cannot
// be read through another handle, and a waiting run reads the line.
constexpr DWORD kLockOffsetHigh = 0x40000000;

OVERLAPPED lockRange() {
  OVERLAPPED range{};
  range.Offset = 0;
  range.OffsetHigh = kLockOffsetHigh;
  return range;
}

std::string readHolder(HANDLE file) {
  char buffer[256];
  OVERLAPPED at{};
  DWORD got = 0;
  if (!::ReadFile(file, buffer, sizeof buffer, &got, &at)) return {};
  return std::string(buffer, got);
}

}  // namespace

struct RunLock::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
  bool locked = false;
  ~Handle() {
    if (file == INVALID_HANDLE_VALUE) return;
    if (locked) {
      // While still held: a file left with a line names a live holder only.
      LARGE_INTEGER start{};
      if (::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) ::SetEndOfFile(file);
      OVERLAPPED range = lockRange();
      ::UnlockFileEx(file, 0, 1, 0, &range);
    }
    ::CloseHandle(file);
  }
};

RunLock::RunLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}

RunLock::~RunLock() = default;

std::unique_ptr<RunLock> RunLock::acquire(const std::string& directory, std::string& error) {
  const std::string path = directory + "/" + std::string(kRunLockFileName);
  auto handle = std::make_unique<Handle>();
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target;
  // the check below then refuses it. The holder's line is no secret: the
  // file takes DIR's access list.
  handle->file = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle->file == INVALID_HANDLE_VALUE) {
    const DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
    error = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                ? path + " is not a plain file of its own; not using it as the run lock"
                : systemError("cannot open the run lock " + path);
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle->file, &information)) {
    error = systemError("cannot read the run lock " + path);
    return nullptr;
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    error = path + " is a symbolic link; not using it as the run lock";
    return nullptr;
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      information.nNumberOfLinks != 1) {
    error = path + " is not a plain file of its own; not using it as the run lock";
    return nullptr;
  }
  OVERLAPPED range = lockRange();
  if (!::LockFileEx(handle->file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &range)) {
    if (::GetLastError() != ERROR_LOCK_VIOLATION) {
      error = systemError("cannot lock " + path);
      return nullptr;
    }
    // The holder writes its line just after taking the lock; a reader that
    // comes in between waits a moment for it, no longer.
    std::string holder = readHolder(handle->file);
    for (int wait = 0; wait < 20 && holder.find('\n') == std::string::npos; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      holder = readHolder(handle->file);
    }
    error = runLockInUseMessage(directory, holder);
    return nullptr;
  }
  handle->locked = true;
  const std::string line = runLockHolderLine(static_cast<std::uint64_t>(::GetCurrentProcessId()),
                                             std::chrono::system_clock::now());
  LARGE_INTEGER start{};
  DWORD wrote = 0;
  if (!::SetFilePointerEx(handle->file, start, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(handle->file) ||
      !::WriteFile(handle->file, line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr) ||
      wrote != line.size()) {
    error = systemError("cannot write the run lock " + path);
    return nullptr;
  }
  return std::unique_ptr<RunLock>(new RunLock(std::move(handle)));
}

}  // namespace cfgsnap::fleet
