// child_process.h: startWithOutput, a program started as a child of the
// test with its standard output going to a file. POSIX only.
//
// Gives the child's pid, for the caller to wait for; -1 when fork fails. A
// child that cannot open `out` exits with 126, one that cannot run
// `binary` with 127. The child inherits standard input and error.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace cfgsnap::testing {

pid_t startWithOutput(const std::string& binary, const std::vector<std::string>& args,
                      const std::filesystem::path& out);

}  // namespace cfgsnap::testing
