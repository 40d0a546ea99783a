/*
 * Reads whole files and stdio streams into strings, and writes files that only their owner can
 * read and write.
 */
#include "support/file_text.h"

#include <fstream>
#include <sstream>

namespace cfgsnap::testing {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // Copies the file buffer's octets until the end; an ifstream that could not be opened gives
  // empty text.
  text << in.rdbuf();
  return text.str();
}

std::string readStream(std::FILE* file) {
  std::string text;
  // Rewinds first, because the stream's position is at the end of whatever was just written to it.
  std::rewind(file);
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  return text;
}

void writePrivateFile(const std::filesystem::path& path, const std::string& text) {
  // The temporary ofstream is destroyed at the end of this statement, so the text is written and
  // the file closed before its permissions change.
  std::ofstream(path, std::ios::binary) << text;
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace cfgsnap::testing
