// git_history.h: GitHistory, a directory of received configurations kept
// as a git repository, one commit per run of the files that changed.
//
// open opens the repository at DIR, or creates one there when DIR is not
// one yet. The work tree is DIR. A missing DIR is created mode 0700 (its
// parent must exist); a new .git is created mode 0700, so that the objects
// libgit2 writes (0444 in directories of 0777, less the umask) can be read
// by no one but the owner, whatever the umask. An existing repository is
// refused when other users can reach its objects: when DIR and its .git are
// both searchable by the group or by everyone (for a .git file that points
// elsewhere, the git directory and the directory that holds it). It is
// refused rather than used with a warning because its objects hold every
// configuration, communities included, in clear, and a warning on a
// scheduled run is read by no one; it is not repaired because the modes
// are the operator's (a history shared on purpose with a group must not be
// closed unasked). The reason names the command that makes it private.
// Modes are only judged on POSIX: libgit2 is not part of the Windows build.
// A repository whose creation a killed run cut short (a .git without HEAD,
// which is written last) is created anew: open first removes the config
// and HEAD locks and libgit2's probe files in DIR ("_git2_" and sixteen
// hex digits) that such a run left, so the caller opens only while holding
// the run lock on DIR.
//
// No configuration but the repository's own is read: libgit2's search path
// for the system, XDG and global levels is emptied, for the whole process,
// at open. So a service user whose HOME is another user's (which libgit2
// cannot stat, and then refuses every repository) can keep the history,
// and no operator's line-end or filter setting changes what is committed.
//
// stage reads the index afresh from disk, so that a commit made since open
// (by hand, or by another run) is kept, then adds the named files (relative
// to DIR, '/'-separated) to the index and says, per file, whether its
// content differs from the last commit (a file the last commit lacks
// differs; with no commit yet, every file does). Files not named are left as
// the index holds them. commit then records the index as one commit on the
// current branch, unless its tree is the last commit's, in which case
// nothing is written and the id is empty.
//
// Neither commits where the commit would not be the run's alone, or would be
// lost: stage and commit refuse a detached HEAD ("HEAD is detached; not
// committing (check out a branch in DIR)"), and stage refuses an index that
// differs from the last commit in a file it was not asked to stage ("DIR
// has staged changes that are not this run's (PATHS); not committing", the
// first five paths named, control octets escaped). A refused stage leaves
// the index and the files as they were.
//
// A run killed between stage and commit leaves its files staged. stage
// keeps the list of the files it staged in .git/cfgsnap-staged (written
// before the index, mode 0600, removed once commit has moved the branch or
// found nothing to commit); the next stage puts those of them it was not
// asked to stage back to the last commit's state in the index (the files
// in DIR stay as they are, to be committed when their switch is next
// saved), so that a killed run's leftovers are neither refused as an
// operator's nor committed under another run's name.
//
// recoverStaleLocks removes the lock files a killed process left in .git
// (index.lock, HEAD.lock, config.lock, packed-refs.lock and any *.lock under
// refs/), which would make every later stage or commit fail. It cannot tell
// a stale lock from a live one: a git command run by hand in DIR at that
// moment loses its lock and may then write over another's change. The
// caller calls it only while holding the run lock on DIR (which keeps other
// runs out), before it stages anything.
//
// Failures (a repository that cannot be opened or created, a file that
// cannot be read, a commit that cannot be written) give std::nullopt (or
// false) and the reason in `error`; a failed stage or commit writes no
// commit. The object owns the repository handle; it is not shareable
// between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cfgsnap::history {

// Who the commits are by.
struct Author {
  std::string name = "cfgsnap-fleet";
  std::string email = "cfgsnap-fleet@localhost";
};

class GitHistory {
 public:
  static std::unique_ptr<GitHistory> open(const std::string& directory, std::string& error);
  ~GitHistory();
  GitHistory(const GitHistory&) = delete;
  GitHistory& operator=(const GitHistory&) = delete;

  [[nodiscard]] std::optional<std::vector<bool>> stage(const std::vector<std::string>& files,
                                                       std::string& error);
  // The new commit's id in hex, or "" when nothing changed.
  [[nodiscard]] std::optional<std::string> commit(const std::string& message, const Author& author,
                                                  std::string& error);
  [[nodiscard]] bool recoverStaleLocks(std::string& error);

 private:
  struct Impl;
  explicit GitHistory(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The author for this process: name "cfgsnap-fleet", email from
// CFGSNAP_GIT_EMAIL, else EMAIL, else cfgsnap-fleet@localhost.
Author authorFromEnvironment();

}  // namespace cfgsnap::history
