// git_handles.h: Owned, a libgit2 object held by std::unique_ptr with the
// library's own free function, the handle types the history uses, and
// gitError, the text of libgit2's last error after `what`.
//
// Each Owned frees its object once, when it goes; a null one frees
// nothing. gitError reads the calling thread's last libgit2 error, so it
// must be called right after the failed call, on the same thread.
#pragma once

#include <git2.h>

#include <memory>
#include <string>

namespace cfgsnap::history {

template <typename T, void (*Free)(T*)>
struct GitFreer {
  void operator()(T* object) const {
    if (object != nullptr) Free(object);
  }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, GitFreer<T, Free>>;

using Repository = Owned<git_repository, git_repository_free>;
using Index = Owned<git_index, git_index_free>;
using Reference = Owned<git_reference, git_reference_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Tree = Owned<git_tree, git_tree_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;
using Signature = Owned<git_signature, git_signature_free>;
using Diff = Owned<git_diff, git_diff_free>;
using Patch = Owned<git_patch, git_patch_free>;
using Object = Owned<git_object, git_object_free>;
using Remote = Owned<git_remote, git_remote_free>;

inline std::string gitError(const std::string& what) {
  const git_error* error = git_error_last();
  return what + ": " +
         (error != nullptr && error->message != nullptr ? error->message : "unknown error");
}

}  // namespace cfgsnap::history
