#include "history/git_history.h"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "history/git_handles.h"

namespace cfgsnap::history {

namespace {

// Search permission for the group or everyone: enough to open a file below
// whose name is known, and object names are in the refs and trees.
constexpr mode_t kOthersMaySearch = S_IXGRP | S_IXOTH;

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// mkdir that takes an existing directory as done.
bool makeDirectory(const std::string& path, std::string& error) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  error = "cannot create " + path + ": " + std::strerror(errno);
  return false;
}

// Refuses a repository whose objects users other than the owner can reach:
// through the directory that holds the git directory (DIR, for DIR/.git) to
// the git directory, both searchable by others.
bool privateEnough(const std::string& gitDirectory, std::string& error) {
  const std::string workTree = std::filesystem::path(gitDirectory).parent_path().string();
  struct stat tree {};
  struct stat git {};
  if (::stat(workTree.c_str(), &tree) != 0 || ::stat(gitDirectory.c_str(), &git) != 0) {
    error = "cannot read the modes of " + workTree + " and " + gitDirectory + ": " +
            std::strerror(errno);
    return false;
  }
  if ((tree.st_mode & kOthersMaySearch) == 0 || (git.st_mode & kOthersMaySearch) == 0) return true;
  error = gitDirectory + " can be read by other users (mode " + octalMode(git.st_mode) +
          " in a directory of mode " + octalMode(tree.st_mode) +
          "), and its objects hold every configuration in clear; not using it (run chmod 700 " +
          gitDirectory + ")";
  return false;
}

// A path for a message: control octets, DEL and the backslash escaped.
std::string printablePath(const std::string& path) {
  std::string text;
  for (const char c : path) {
    const auto octet = static_cast<unsigned char>(c);
    if (octet < 0x20 || octet == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", octet);
      text += escaped;
    } else if (c == '\\') {
      text += "\\\\";
    } else {
      text += c;
    }
  }
  return text;
}

// The paths a run staged and has not committed yet, NUL-terminated, in the
// git directory: what a run killed between the two left staged is told from
// what an operator staged by this list.
constexpr const char* kStagedListName = "cfgsnap-staged";
constexpr std::size_t kStagedListLimit = 16u << 20;

std::vector<std::string> readStagedList(const std::string& path) {
  std::vector<std::string> paths;
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return paths;
  std::string text;
  char buffer[65536];
  ssize_t got = 0;
  while (text.size() <= kStagedListLimit && (got = ::read(descriptor, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(descriptor);
  // Too long or cut short: not this program's list, so nothing is taken
  // for a killed run's.
  if (got < 0 || text.size() > kStagedListLimit || (!text.empty() && text.back() != '\0')) {
    return paths;
  }
  std::size_t start = 0;
  for (std::size_t end = text.find('\0'); end != std::string::npos;
       start = end + 1, end = text.find('\0', start)) {
    paths.push_back(text.substr(start, end - start));
  }
  return paths;
}

// Puts the file at `path`, then the directory holding it, on the disk.
bool flushFileAndDirectory(const std::string& path, std::string& error) {
  const std::string directory = std::filesystem::path(path).parent_path().string();
  for (const std::string& target : {path, directory}) {
    const int descriptor = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0 || ::fsync(descriptor) != 0) {
      error = "cannot flush " + target + " to the disk: " + std::strerror(errno);
      if (descriptor >= 0) ::close(descriptor);
      return false;
    }
    ::close(descriptor);
  }
  return true;
}

bool writeStagedList(const std::string& path, const std::vector<std::string>& files,
                     std::string& error) {
  std::string text;
  for (const std::string& file : files) text += file + '\0';
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    error = "cannot replace " + path + ": " + std::strerror(errno);
    return false;
  }
  const int descriptor =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(descriptor, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      ::close(descriptor);
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::close(descriptor) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Whether `name` has the shape of the probe file libgit2 makes in the work
// tree while it creates a repository: "_git2_" and sixteen hex digits.
bool isCreationProbe(const std::string& name) {
  constexpr std::string_view prefix = "_git2_";
  if (name.size() != prefix.size() + 16 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Removes what a run killed while it created the repository left: the
// config and HEAD locks (HEAD is written last, so a repository without it
// was never finished) and libgit2's probe files in DIR, a file or a link,
// never followed.
bool removeCreationLeftovers(const std::string& directory, std::string& error) {
  for (const char* name : {"/.git/config.lock", "/.git/HEAD.lock"}) {
    const std::string path = directory + name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      error = "cannot remove " + path + ": " + std::strerror(errno);
      return false;
    }
  }
  std::error_code failed;
  for (const auto& entry : std::filesystem::directory_iterator(directory, failed)) {
    const std::string name = entry.path().filename().string();
    if (!isCreationProbe(name)) continue;
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0 ||
        !(S_ISREG(status.st_mode) || S_ISLNK(status.st_mode))) {
      continue;
    }
    if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT) {
      error = "cannot remove " + entry.path().string() + ": " + std::strerror(errno);
      return false;
    }
  }
  if (failed) {
    error = "cannot read " + directory + ": " + failed.message();
    return false;
  }
  return true;
}

// A directory path without the slash libgit2 ends it with.
std::string withoutSlash(const char* path) {
  std::string text = path != nullptr ? path : "";
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

struct GitHistory::Impl {
  Repository repository;
  Index index;
  std::string directory;  // DIR as the caller named it, for messages

  ~Impl() {
    // Handles go before the library is shut down.
    index.reset();
    repository.reset();
    git_libgit2_shutdown();
  }

  // The last commit on the current branch; null with no commit yet (or on
  // failure, with `failed` set).
  Commit headCommit(bool& failed, std::string& error) {
    failed = false;
    git_reference* rawHead = nullptr;
    const int found = git_repository_head(&rawHead, repository.get());
    Reference head(rawHead);
    if (found == GIT_EUNBORNBRANCH || found == GIT_ENOTFOUND) return nullptr;
    git_object* rawCommit = nullptr;
    if (found != 0 || git_reference_peel(&rawCommit, head.get(), GIT_OBJECT_COMMIT) != 0) {
      failed = true;
      error = gitError("cannot read the last commit");
      return nullptr;
    }
    return Commit(reinterpret_cast<git_commit*>(rawCommit));
  }

  std::string stagedListPath() const {
    return withoutSlash(git_repository_path(repository.get())) + "/" + kStagedListName;
  }

  // Puts back, in the index, the last commit's state of the files a killed
  // run staged and did not commit, other than `ours`: they are not this
  // run's to commit, and the files themselves stay as they are.
  bool unstageKilledRun(git_tree* tree, const std::vector<std::string>& ours, std::string& error) {
    for (const std::string& path : readStagedList(stagedListPath())) {
      if (std::find(ours.begin(), ours.end(), path) != ours.end()) continue;
      git_tree_entry* raw = nullptr;
      const int found =
          tree != nullptr ? git_tree_entry_bypath(&raw, tree, path.c_str()) : GIT_ENOTFOUND;
      const TreeEntry committed(raw);
      if (found == GIT_ENOTFOUND) {
        if (git_index_get_bypath(index.get(), path.c_str(), 0) != nullptr &&
            git_index_remove_bypath(index.get(), path.c_str()) != 0) {
          error = gitError("cannot unstage " + path);
          return false;
        }
        continue;
      }
      if (found != 0) {
        error = gitError("cannot read " + path + " in the last commit");
        return false;
      }
      const git_index_entry* staged = git_index_get_bypath(index.get(), path.c_str(), 0);
      if (staged != nullptr &&
          git_oid_equal(&staged->id, git_tree_entry_id(committed.get())) != 0 &&
          staged->mode == static_cast<std::uint32_t>(git_tree_entry_filemode(committed.get()))) {
        continue;
      }
      git_index_entry entry{};
      entry.mode = static_cast<std::uint32_t>(git_tree_entry_filemode(committed.get()));
      git_oid_cpy(&entry.id, git_tree_entry_id(committed.get()));
      entry.path = path.c_str();
      if (git_index_add(index.get(), &entry) != 0) {
        error = gitError("cannot unstage " + path);
        return false;
      }
    }
    return true;
  }

  // Refuses a detached HEAD: a commit there moves no branch and is lost at
  // the next checkout.
  bool onBranch(std::string& error) {
    const int detached = git_repository_head_detached(repository.get());
    if (detached == 0) return true;
    error = detached == 1
                ? "HEAD is detached; not committing (check out a branch in " + directory + ")"
                : gitError("cannot read HEAD");
    return false;
  }

  // Refuses an index that differs from the last commit (or, with none yet,
  // holds anything) in a path other than `ours`: someone staged it, and the
  // run's commit would carry it under the run's name.
  bool nothingStagedByOthers(git_tree* tree, const std::vector<std::string>& ours,
                             std::string& error) {
    git_diff* raw = nullptr;
    if (git_diff_tree_to_index(&raw, repository.get(), tree, index.get(), nullptr) != 0) {
      error = gitError("cannot compare the git index with the last commit");
      return false;
    }
    const Diff diff(raw);
    constexpr std::size_t kNamed = 5;
    std::vector<std::string> theirs;
    std::size_t count = 0;
    for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
      const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
      const char* path =
          delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
      if (path == nullptr || std::find(ours.begin(), ours.end(), path) != ours.end()) continue;
      ++count;
      if (theirs.size() < kNamed) theirs.push_back(printablePath(path));
    }
    if (count == 0) return true;
    std::string named;
    for (const std::string& path : theirs) named += (named.empty() ? "" : ", ") + path;
    if (count > theirs.size()) named += " and " + std::to_string(count - theirs.size()) + " more";
    error =
        directory + " has staged changes that are not this run's (" + named + "); not committing";
    return false;
  }

  Tree treeOf(const git_commit* commit, std::string& error) {
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, commit) != 0) error = gitError("cannot read the last commit's tree");
    return Tree(raw);
  }
};

GitHistory::GitHistory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GitHistory::~GitHistory() = default;

namespace {

// The history reads no configuration but the repository's own: a service
// user's HOME may be another user's, which libgit2 cannot stat and then
// refuses to open any repository; and a global or system setting (a
// line-end conversion, a filter) must not change what is committed of a
// received file, which is kept octet for octet.
void ignoreUserAndSystemConfiguration() {
  for (const git_config_level_t level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG,
                                         GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_PROGRAMDATA}) {
    git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
  }
}

// A commit is only worth its objects and its ref: after a power cut, a ref
// already on the disk that names an object still in the page cache leaves
// a repository that no later run can commit to. So libgit2 flushes every
// object and ref file before it takes its name, and its directory after, as
// the received files are (the index it leaves to stage()).
void flushEveryFileLibgit2Writes() {
  git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1);
}

}  // namespace

std::unique_ptr<GitHistory> GitHistory::open(const std::string& directory, std::string& error) {
  git_libgit2_init();
  ignoreUserAndSystemConfiguration();
  flushEveryFileLibgit2Writes();
  auto impl = std::make_unique<Impl>();
  impl->directory = directory;
  if (!makeDirectory(directory, error)) return nullptr;
  git_repository* raw = nullptr;
  // Only DIR itself: a repository around it is not this history.
  int status =
      git_repository_open_ext(&raw, directory.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
  if (status == GIT_ENOTFOUND) {
    // libgit2 makes object files 0444 and their directories 0777, less the
    // umask, whatever mode it is given; a .git that only its owner can
    // enter keeps all of them private, and so does the git command line
    // later run there by hand. The process umask is left alone: it is
    // shared with the receiver's threads and the report.
    if (!makeDirectory(directory + "/.git", error)) return nullptr;
    if (!removeCreationLeftovers(directory, error)) return nullptr;
    status = git_repository_init(&raw, directory.c_str(), 0);
  }
  impl->repository.reset(raw);
  if (status != 0) {
    error = gitError("cannot open or create a git repository in " + directory);
    return nullptr;
  }
  if (git_repository_is_bare(impl->repository.get())) {
    error = directory + " is a bare git repository";
    return nullptr;
  }
  if (!privateEnough(withoutSlash(git_repository_path(impl->repository.get())), error)) {
    return nullptr;
  }
  git_index* index = nullptr;
  if (git_repository_index(&index, impl->repository.get()) != 0) {
    error = gitError("cannot read the git index");
    return nullptr;
  }
  impl->index.reset(index);
  return std::unique_ptr<GitHistory>(new GitHistory(std::move(impl)));
}

std::optional<std::vector<bool>> GitHistory::stage(const std::vector<std::string>& files,
                                                   std::string& error) {
  // The index as it is now, not as it was at open: a commit made since (by
  // hand, or by a run this one overlapped) moved it, and writing back the
  // old one would undo that commit.
  if (git_index_read(impl_->index.get(), 1) != 0) {
    error = gitError("cannot read the git index");
    return std::nullopt;
  }
  if (!impl_->onBranch(error)) return std::nullopt;
  bool failed = false;
  const Commit head = impl_->headCommit(failed, error);
  if (failed) return std::nullopt;
  Tree tree;
  if (head) {
    tree = impl_->treeOf(head.get(), error);
    if (!tree) return std::nullopt;
  }
  if (!impl_->unstageKilledRun(tree.get(), files, error) ||
      !impl_->nothingStagedByOthers(tree.get(), files, error)) {
    return std::nullopt;
  }
  std::vector<bool> changed;
  changed.reserve(files.size());
  for (const std::string& file : files) {
    if (git_index_add_bypath(impl_->index.get(), file.c_str()) != 0) {
      error = gitError("cannot stage " + file);
      return std::nullopt;
    }
    const git_index_entry* staged = git_index_get_bypath(impl_->index.get(), file.c_str(), 0);
    if (staged == nullptr) {
      error = "cannot find " + file + " in the git index";
      return std::nullopt;
    }
    bool differs = true;
    if (tree) {
      git_tree_entry* raw = nullptr;
      const int status = git_tree_entry_bypath(&raw, tree.get(), file.c_str());
      const TreeEntry entry(raw);
      if (status == 0) {
        differs = git_oid_equal(git_tree_entry_id(entry.get()), &staged->id) == 0;
      } else if (status != GIT_ENOTFOUND) {
        error = gitError("cannot read " + file + " in the last commit");
        return std::nullopt;
      }
    }
    changed.push_back(differs);
  }
  // The list goes first: an index written without it would, after a kill,
  // hold changes that no one could tell from an operator's.
  if (!writeStagedList(impl_->stagedListPath(), files, error)) return std::nullopt;
  if (git_index_write(impl_->index.get()) != 0) {
    error = gitError("cannot write the git index");
    return std::nullopt;
  }
  // libgit2 flushes its objects and refs when asked, but not the index it
  // renames into place; flushed here, it is on the disk before the commit
  // moves the branch.
  const char* indexPath = git_index_path(impl_->index.get());
  if (indexPath == nullptr || !flushFileAndDirectory(indexPath, error)) {
    if (indexPath == nullptr) error = "the git index has no file";
    return std::nullopt;
  }
  return changed;
}

std::optional<std::string> GitHistory::commit(const std::string& message, const Author& author,
                                              std::string& error) {
  if (!impl_->onBranch(error)) return std::nullopt;
  git_oid treeId;
  if (git_index_write_tree(&treeId, impl_->index.get()) != 0) {
    error = gitError("cannot write the git tree");
    return std::nullopt;
  }
  bool failed = false;
  const Commit head = impl_->headCommit(failed, error);
  if (failed) return std::nullopt;
  // Once the branch holds the staged files, they are no longer a run's
  // pending ones; the list cannot outlive the commit by more than a kill.
  const std::string stagedList = impl_->stagedListPath();
  if (head && git_oid_equal(git_commit_tree_id(head.get()), &treeId) != 0) {
    ::unlink(stagedList.c_str());
    return std::string();
  }
  git_tree* rawTree = nullptr;
  if (git_tree_lookup(&rawTree, impl_->repository.get(), &treeId) != 0) {
    error = gitError("cannot read the git tree");
    return std::nullopt;
  }
  const Tree tree(rawTree);
  if (!head && git_tree_entrycount(tree.get()) == 0) {
    ::unlink(stagedList.c_str());
    return std::string();
  }
  git_signature* rawSignature = nullptr;
  if (git_signature_now(&rawSignature, author.name.c_str(), author.email.c_str()) != 0) {
    error = gitError("cannot make the commit's signature");
    return std::nullopt;
  }
  const Signature signature(rawSignature);
  const git_commit* parents[1] = {head.get()};
  git_oid commitId;
  if (git_commit_create(&commitId, impl_->repository.get(), "HEAD", signature.get(),
                        signature.get(), nullptr, message.c_str(), tree.get(), head ? 1 : 0,
                        parents) != 0) {
    error = gitError("cannot write the commit");
    return std::nullopt;
  }
  ::unlink(stagedList.c_str());
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof text, &commitId);
  return std::string(text);
}

bool GitHistory::recoverStaleLocks(std::string& error) {
  namespace fs = std::filesystem;
  const fs::path gitDirectory = withoutSlash(git_repository_path(impl_->repository.get()));
  // A linked work tree keeps its refs and config in the common directory.
  const fs::path common = withoutSlash(git_repository_commondir(impl_->repository.get()));
  std::vector<fs::path> stale;
  for (const fs::path& directory : {gitDirectory, common}) {
    for (const char* name :
         {"index.lock", "HEAD.lock", "ORIG_HEAD.lock", "config.lock", "packed-refs.lock"}) {
      stale.push_back(directory / name);
    }
  }
  for (const char* tree : {"refs", "logs"}) {
    std::error_code failed;
    // Links are not followed: only what lies inside .git is touched.
    fs::recursive_directory_iterator walk(common / tree, failed);
    if (failed) {
      if (failed == std::errc::no_such_file_or_directory) continue;
      error = "cannot read " + (common / tree).string() + ": " + failed.message();
      return false;
    }
    for (; walk != fs::recursive_directory_iterator(); walk.increment(failed)) {
      if (failed) break;
      const fs::directory_entry& entry = *walk;
      if (entry.path().extension() == ".lock" && !entry.is_directory(failed)) {
        stale.push_back(entry.path());
      }
    }
    if (failed) {
      error = "cannot read " + (common / tree).string() + ": " + failed.message();
      return false;
    }
  }
  for (const fs::path& path : stale) {
    std::error_code failed;
    // remove unlinks a link itself, never its target.
    fs::remove(path, failed);
    if (failed) {
      error = "cannot remove the stale git lock " + path.string() + ": " + failed.message();
      return false;
    }
  }
  return true;
}

Author authorFromEnvironment() {
  Author author;
  for (const char* name : {"CFGSNAP_GIT_EMAIL", "EMAIL"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      author.email = value;
      break;
    }
  }
  return author;
}

}  // namespace cfgsnap::history
