/*
 * Lists what one commit changed against its first parent: open the repository, resolve the id to a
 * commit, take both trees, diff them with three context lines, then render each file's patch. Each
 * text is trimmed to its hunks and cut at a line end, so that no file exceeds kDiffTextLimit and
 * all texts together stay within kDiffTotalLimit. Any libgit2 failure drops the whole list and
 * returns nothing, with gitError's text in `error`.
 */
#include "history/commit_diff.h"

#include <git2.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "history/git_handles.h"

namespace cfgsnap::history {

namespace {

// Declared first in commitDiff so that it is destroyed last, after every handle it made possible
// has been freed.
struct Library {
  Library() { git_libgit2_init(); }
  ~Library() { git_libgit2_shutdown(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
};

// The patch text from its first hunk on: the "diff --git" and index lines
// before it say nothing the path does not.
std::string hunksOf(const git_buf& buffer) {
  // Example: "diff --git a/x b/x\nindex ...\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n..." yields the text
  // from "@@" on. A patch with no hunk at all yields empty text.
  const std::string_view whole(buffer.ptr, buffer.size);
  if (whole.starts_with("@@")) return std::string(whole);
  const std::size_t at = whole.find("\n@@");
  if (at == std::string_view::npos) return {};
  return std::string(whole.substr(at + 1));
}

void cut(FileDiff& diff, std::size_t limit) {
  if (diff.text.size() <= limit) return;
  // Cut after a whole line, so that no line is shown half.
  const std::size_t end = diff.text.rfind('\n', limit == 0 ? 0 : limit - 1);
  diff.text.resize(end == std::string::npos ? 0 : end + 1);
  diff.truncated = true;
}

}  // namespace

std::optional<std::vector<FileDiff>> commitDiff(const std::string& directory,
                                                const std::string& commitId, std::string& error) {
  const Library library;
  git_repository* rawRepository = nullptr;
  // NO_SEARCH makes `directory` itself the repository; parent directories are not searched.
  if (git_repository_open_ext(&rawRepository, directory.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                              nullptr) != 0) {
    error = gitError("cannot open the history in " + directory);
    return std::nullopt;
  }
  const Repository repository(rawRepository);

  git_object* rawObject = nullptr;
  // The id may name anything revparse accepts, such as a branch or tag; peeling below turns it
  // into its commit.
  if (git_revparse_single(&rawObject, repository.get(), commitId.c_str()) != 0) {
    error = gitError("no commit " + commitId);
    return std::nullopt;
  }
  const Object object(rawObject);
  git_object* rawPeeled = nullptr;
  if (git_object_peel(&rawPeeled, object.get(), GIT_OBJECT_COMMIT) != 0) {
    error = gitError("no commit " + commitId);
    return std::nullopt;
  }
  const Commit commit(reinterpret_cast<git_commit*>(rawPeeled));

  git_tree* rawTree = nullptr;
  if (git_commit_tree(&rawTree, commit.get()) != 0) {
    error = gitError("cannot read the tree of " + commitId);
    return std::nullopt;
  }
  const Tree tree(rawTree);
  // Stays empty for a root commit, whose diff against a null tree shows every file as added.
  Tree parentTree;
  if (git_commit_parentcount(commit.get()) > 0) {
    git_commit* rawParent = nullptr;
    if (git_commit_parent(&rawParent, commit.get(), 0) != 0) {
      error = gitError("cannot read the parent of " + commitId);
      return std::nullopt;
    }
    const Commit parent(rawParent);
    git_tree* rawParentTree = nullptr;
    if (git_commit_tree(&rawParentTree, parent.get()) != 0) {
      error = gitError("cannot read the parent tree of " + commitId);
      return std::nullopt;
    }
    parentTree.reset(rawParentTree);
  }

  git_diff_options options = GIT_DIFF_OPTIONS_INIT;
  options.context_lines = 3;
  git_diff* rawDiff = nullptr;
  if (git_diff_tree_to_tree(&rawDiff, repository.get(), parentTree.get(), tree.get(), &options) !=
      0) {
    error = gitError("cannot compare " + commitId + " with its parent");
    return std::nullopt;
  }
  const Diff diff(rawDiff);

  std::vector<FileDiff> files;
  const std::size_t count = git_diff_num_deltas(diff.get());
  files.reserve(count);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    FileDiff file;
    // Prefers the new path, falling back to the old one when no new path is set.
    const char* path = delta->new_file.path != nullptr ? delta->new_file.path : delta->old_file.path;
    file.path = path != nullptr ? path : "";
    file.binary = (delta->flags & GIT_DIFF_FLAG_BINARY) != 0;
    // Once the total is reached, each remaining file keeps its path and binary flag but gets no
    // text.
    if (total >= kDiffTotalLimit) {
      file.truncated = true;
      files.push_back(std::move(file));
      continue;
    }
    git_patch* rawPatch = nullptr;
    if (git_patch_from_diff(&rawPatch, diff.get(), i) != 0) {
      error = gitError("cannot make the patch of " + file.path);
      return std::nullopt;
    }
    const Patch patch(rawPatch);
    // A binary file has no patch object; its delta says so.
    if (patch != nullptr && !file.binary) {
      git_buf buffer = GIT_BUF_INIT;
      if (git_patch_to_buf(&buffer, patch.get()) != 0) {
        error = gitError("cannot print the patch of " + file.path);
        return std::nullopt;
      }
      file.binary = (delta->flags & GIT_DIFF_FLAG_BINARY) != 0;
      file.text = hunksOf(buffer);
      git_buf_dispose(&buffer);
    }
    // total is below kDiffTotalLimit here, so the subtraction cannot wrap; it is the room left in
    // the overall budget.
    cut(file, std::min(kDiffTextLimit, kDiffTotalLimit - total));
    total += file.text.size();
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace cfgsnap::history
