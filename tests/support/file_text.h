// file_text.h: whole files as text in tests: reading back what a program
// wrote to a file or a stream, and writing a file only its owner may read.
//
// Nothing here throws for a file that cannot be opened: the reads give the
// empty text, which the test's own comparison then reports.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace cfgsnap::testing {

// readFile: every octet of the file at `path`, as it is on disk (no line-end
// translation); empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// readStream: every octet written to `file` so far, from its start; leaves
// the position at the end. The caller keeps owning `file`.
std::string readStream(std::FILE* file);

// writePrivateFile: replaces the file at `path` with `text` and lets only
// its owner read and write it, as a program that refuses or warns about
// secrets others may read expects. Throws std::filesystem::filesystem_error
// when the permissions cannot be set.
void writePrivateFile(const std::filesystem::path& path, const std::string& text);

}  // namespace cfgsnap::testing
