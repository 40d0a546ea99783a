#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "fleet/system.h"

namespace cfgsnap::fleet {

// Sockets on Windows are handles, not C runtime descriptors: no limit of
// the C runtime's file table applies to them.
std::optional<std::uint64_t> raiseOpenFileLimit() {
  return std::nullopt;
}

bool othersMayRead(const std::string&) {
  return false;
}

File openSecretFile(const std::string& path, bool& exposed, std::string& error) {
  // Windows keeps who may read a file in its access list, which this does
  // not judge: the mode bits the C runtime shows say nothing about it.
  exposed = false;
  File file(::_wfopen(wide(path).c_str(), L"rb"));
  if (!file) error = std::strerror(errno);
  return file;
}

bool isTerminal(std::FILE* stream) {
  return ::_isatty(::_fileno(stream)) != 0;
}

std::uint64_t processId() {
  return ::GetCurrentProcessId();
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int length =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        length);
  return result;
}

namespace {

std::string systemText(DWORD code) {
  return std::system_category().message(static_cast<int>(code));
}

File streamOf(HANDLE handle, int flags, const char* mode, std::string& error) {
  const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (descriptor < 0) {
    error = "cannot open a descriptor";
    ::CloseHandle(handle);
    return nullptr;
  }
  File file(::_fdopen(descriptor, mode));
  if (!file) {
    error = "cannot open a stream";
    ::_close(descriptor);
  }
  return file;
}

}  // namespace

bool flushToDisk(std::FILE* file, std::string& error) {
  if (std::fflush(file) != 0 ||
      ::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)))) == 0) {
    error = "cannot flush it to disk";
    return false;
  }
  return true;
}

void flushDirectoryOf(const std::string&) {}

// Windows files take their access from the directory's list.
bool setExactMode(std::FILE*, unsigned, std::string&) { return true; }

File createNewFile(const std::string& path, unsigned, std::string& error) {
  // CREATE_NEW fails on anything at the name; FILE_FLAG_OPEN_REPARSE_POINT
  // keeps a link from being followed should it be made in between.
  HANDLE handle = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = systemText(::GetLastError());
    return nullptr;
  }
  return streamOf(handle, _O_WRONLY | _O_BINARY, "wb", error);
}

File openAppendFile(const std::string& path, unsigned, std::string& error) {
  HANDLE handle = ::CreateFileW(wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = systemText(::GetLastError());
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    error = "it is a symbolic link";
    ::CloseHandle(handle);
    return nullptr;
  }
  return streamOf(handle, _O_WRONLY | _O_APPEND | _O_BINARY, "ab", error);
}

bool createPrivateDirectory(const std::string& path, std::string& error) {
  std::error_code code;
  const std::filesystem::path directory(wide(path));
  if (std::filesystem::is_directory(directory, code)) return true;
  std::filesystem::create_directories(directory, code);
  if (code) {
    error = code.message();
    return false;
  }
  return true;
}

}  // namespace cfgsnap::fleet
