/*
 * Starts a program in a forked child with its standard output sent to a file. The argument vector
 * and the path string are built before fork, so the child calls only open, dup2, execv and _exit.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <unistd.h>

namespace cfgsnap::testing {

pid_t startWithOutput(const std::string& binary, const std::vector<std::string>& args,
                      const std::filesystem::path& out) {
  // Everything the child needs is made before fork: only async-signal-safe
  // calls may follow it.
  std::vector<std::string> words = {binary};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers point into words, which the child still holds because its copy of this frame
  // never returns before exec.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string outPath = out.string();
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 126 for a file that cannot be opened or redirected, kept apart from 127 for a failed exec.
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return child;
}

}  // namespace cfgsnap::testing
