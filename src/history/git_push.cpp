/*
 * Pushes the history repository's checked-out branch to one remote with libgit2, and checks remote
 * strings before a run. pushHistory opens the repository, builds an anonymous remote from the
 * exact URL, and pushes HEAD's branch to refs/heads/BRANCH without force. During the push libgit2
 * calls checkCertificate, credentials and updateReference, which share one PushState through the
 * callback payload and record why a host key or login was refused, or which reference the server
 * rejected. pushHistory turns that record into its error text. sshHostAndPort parses both ssh URL
 * forms, feeding the host-key check and remoteProblem's up-front vetting.
 */
#include "history/git_push.h"

#include <git2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "history/git_handles.h"
#include "history/known_hosts.h"

namespace cfgsnap::history {

namespace {

constexpr std::string_view kSshSchemes[] = {"ssh://", "ssh+git://", "git+ssh://"};

// The part after an ssh scheme up to the path, or nothing for a remote
// that is not ssh://.
std::optional<std::string_view> sshAuthority(std::string_view remote) {
  for (const std::string_view scheme : kSshSchemes) {
    if (!remote.starts_with(scheme)) continue;
    remote.remove_prefix(scheme.size());
    return remote.substr(0, remote.find('/'));
  }
  return std::nullopt;
}

// [USER@]HOST:PATH, as git reads it: a colon before any slash, and not a
// Windows drive letter.
bool isScpLike(std::string_view remote) {
  if (remote.find("://") != std::string_view::npos) return false;
  const std::size_t colon = remote.find(':');
  const std::size_t slash = remote.find('/');
  // colon > 1 rejects a colon in position 0 or 1, so C:/repo is not taken for a host.
  // git@host:repo has its colon at 8 and no slash before it, so it is scp-like, while ./a:b has a
  // slash first and stays a path.
  return colon != std::string_view::npos && colon > 1 &&
         (slash == std::string_view::npos || colon < slash);
}

// User for a URL that names none: the effective user's name from the password database, or root
// when the lookup gives nothing.
std::string localUserName() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "root";
}

// Shared between pushHistory and the three libgit2 callbacks through the payload pointer. It lives
// on pushHistory's stack for the whole git_remote_push call, so the callbacks can write into it.
struct PushState {
  // The caller's PushTarget; credentials reads the key path from it.
  const PushTarget* target = nullptr;
  std::string host;
  // Replaced by the URL's port when one is named. checkCertificate needs it because known_hosts
  // writes a server on another port as [HOST]:PORT.
  std::uint16_t port = 22;
  std::string knownHostsPath;
  // Why the host key or the credentials were refused: libgit2's own text
  // says less.
  std::string refusal;
  // Counts key offers during one push, so the second credentials request is recognised as a
  // refusal of the first.
  int keyAttempts = 0;
  // A reference the remote refused, and why.
  std::string rejected;
};

// Returning 0 accepts the server; GIT_ECERTIFICATE aborts the push, and state.refusal carries the
// reason to pushHistory's error. The known_hosts file is reread on every call, so an edit applies
// to the next push.
int checkCertificate(git_cert* cert, int, const char* host, void* payload) {
  auto& state = *static_cast<PushState*>(payload);
  // Only an ssh host key can be judged against known_hosts; any other certificate kind is refused.
  if (cert->cert_type != GIT_CERT_HOSTKEY_LIBSSH2) {
    state.refusal = "the remote offered no ssh host key";
    return GIT_ECERTIFICATE;
  }
  const auto* hostKey = reinterpret_cast<const git_cert_hostkey*>(cert);
  // Without the raw blob there is nothing to compare with the decoded base64 field of known_hosts,
  // so the push stops here.
  if ((hostKey->type & GIT_CERT_SSH_RAW) == 0 || hostKey->hostkey == nullptr) {
    state.refusal = "libgit2 gave no host key to check against " + state.knownHostsPath;
    return GIT_ECERTIFICATE;
  }
  const std::span key(reinterpret_cast<const std::uint8_t*>(hostKey->hostkey), hostKey->hostkey_len);
  std::string error;
  // A missing or unreadable file refuses the push: with no file, no key is known.
  const std::optional<std::string> known = readKnownHosts(state.knownHostsPath, error);
  if (!known) {
    state.refusal = "cannot check the host key of " + state.host + ": " + error;
    return GIT_ECERTIFICATE;
  }
  // libgit2 names the host as the URL does; the port is ours to add.
  const std::string name = host != nullptr ? host : state.host;
  // Type and fingerprint go into every refusal text, so the operator can compare them with the
  // server's own key before adding it to the file.
  const std::string offered = hostKeyType(key) + " key " + hostKeyFingerprint(key);
  // Only kKnown accepts; every other verdict sets its own reason and falls through to the refusal
  // below.
  switch (checkHostKey(*known, name, state.port, key)) {
    case HostKeyVerdict::kKnown:
      return 0;
    case HostKeyVerdict::kUnknown:
      state.refusal = "the host key of " + name + " (" + offered + ") is not in " +
                      state.knownHostsPath + "; not pushing (add it there once its "
                      "fingerprint is checked)";
      break;
    case HostKeyVerdict::kChanged:
      state.refusal = "the host key of " + name + " (" + offered + ") is not the one " +
                      state.knownHostsPath + " holds for it: the key has changed, or "
                      "another host answers in its place; not pushing";
      break;
    case HostKeyVerdict::kRevoked:
      state.refusal = "the host key of " + name + " (" + offered + ") is revoked in " +
                      state.knownHostsPath + "; not pushing";
      break;
  }
  return GIT_ECERTIFICATE;
}

// The user is the URL's if it names one, else the local user's name.
int credentials(git_credential** out, const char*, const char* userFromUrl, unsigned int allowed,
                void* payload) {
  auto& state = *static_cast<PushState*>(payload);
  const std::string user = userFromUrl != nullptr ? userFromUrl : localUserName();
  // When libgit2 asks for a user name, only that is answered; the key is given on a later call
  // whose allowed set includes GIT_CREDENTIAL_SSH_KEY.
  if ((allowed & GIT_CREDENTIAL_USERNAME) != 0) return git_credential_username_new(out, user.c_str());
  // Password and keyboard-interactive methods are never answered, so a server that offers only
  // those fails with this reason.
  if ((allowed & GIT_CREDENTIAL_SSH_KEY) == 0) {
    state.refusal = "the remote asks for a kind of authentication other than an ssh key";
    return GIT_EAUTH;
  }
  // libgit2 asks again after a refusal; one key (or the agent's keys) is
  // all there is to offer.
  if (++state.keyAttempts > 1) {
    state.refusal = state.target->sshKey.empty()
                        ? "the remote refused ssh-agent's keys for user " + user
                        : "the remote refused the key " + state.target->sshKey + " for user " +
                              user;
    return GIT_EAUTH;
  }
  if (state.target->sshKey.empty()) return git_credential_ssh_key_from_agent(out, user.c_str());
  // The public key is looked for as KEY.pub beside the private key. When that file does not exist,
  // nullptr is passed and only the private key file is given.
  const std::string publicKey = state.target->sshKey + ".pub";
  struct stat info {};
  const bool havePublic = ::stat(publicKey.c_str(), &info) == 0;
  return git_credential_ssh_key_new(out, user.c_str(), havePublic ? publicKey.c_str() : nullptr,
                                    state.target->sshKey.c_str(), nullptr);
}

// Called with the server's verdict on each pushed reference; a non-null status is the server's
// refusal text. git_remote_push still returns success in that case, so the text is kept for
// pushHistory to check afterwards. Returning 0 lets the push finish.
int updateReference(const char* reference, const char* status, void* payload) {
  if (status != nullptr) {
    auto& state = *static_cast<PushState*>(payload);
    // Only the last refusal is kept; pushHistory sends one refspec, so there is one reference to
    // report.
    state.rejected = std::string(reference != nullptr ? reference : "?") + ": " + status;
  }
  return 0;
}

// Initialises libgit2 for as long as it lives.
struct Library {
  // libgit2 counts init and shutdown calls, so nested Library objects keep it initialised until
  // the outermost one is destroyed.
  Library() { git_libgit2_init(); }
  ~Library() { git_libgit2_shutdown(); }
  // A copy would shut libgit2 down once more than it was initialised.
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
};

}  // namespace

std::string remoteProblem(const std::string& remote) {
  if (remote.empty()) return "the remote is empty";
  if (const std::optional<std::string_view> authority = sshAuthority(remote)) {
    const std::size_t at = authority->rfind('@');
    if (at != std::string_view::npos && authority->substr(0, at).find(':') != std::string_view::npos) {
      return "the remote's URL holds a password, which is not used: give a key with "
             "--git-ssh-key, or use ssh-agent";
    }
    std::string host;
    std::uint16_t port = 0;
    if (!sshHostAndPort(remote, host, port)) return "the remote's URL names no host or port";
    return {};
  }
  if (remote.starts_with("file://")) return {};
  if (remote.find("://") != std::string::npos) {
    return "the remote must be a local path, a file:// URL or an ssh remote";
  }
  // Anything without :// is accepted here, as a local path or an scp-like remote.
  return {};
}

// For a remote that is neither an ssh URL nor scp-like, returns false and leaves host untouched.
// port is set to 22 before the later checks, so it may change even when false is returned.
bool sshHostAndPort(const std::string& remote, std::string& host, std::uint16_t& port) {
  std::string_view authority;
  bool scp = false;
  if (const std::optional<std::string_view> found = sshAuthority(remote)) {
    authority = *found;
  } else if (isScpLike(remote)) {
    std::string_view text = remote;
    // [host]:path keeps the brackets' colons out of the split.
    const std::size_t close = text.starts_with("[") || text.find("@[") != std::string_view::npos
                                  ? text.find(']')
                                  : std::string_view::npos;
    const std::size_t colon = text.find(':', close == std::string_view::npos ? 0 : close);
    authority = text.substr(0, colon);
    scp = true;
  } else {
    return false;
  }
  // The last @ separates the user, so a user name that itself contains @ stays out of the host.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  port = 22;
  std::string_view portText;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    portText = authority.substr(close + 1);
    authority = authority.substr(1, close - 1);
    if (!portText.empty() && !portText.starts_with(":")) return false;
    if (!portText.empty()) portText.remove_prefix(1);
  } else if (!scp) {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
  }
  if (authority.empty()) return false;
  if (!portText.empty()) {
    unsigned value = 0;
    for (const char c : portText) {
      if (c < '0' || c > '9' || value > 65535) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
  }
  host = std::string(authority);
  return true;
}

// refs/heads/ is prefixed so the name is judged as a branch name: main passes, while an empty
// name, one with .. or one ending in .lock fails. A libgit2 error also gives false.
bool validBranchName(const std::string& name) {
  const Library library;
  int valid = 0;
  return !name.empty() && git_reference_name_is_valid(&valid, ("refs/heads/" + name).c_str()) == 0 &&
         valid != 0;
}

std::string shortHostName() {
  char name[256] = {};
  // gethostname may leave a truncated name unterminated, so one byte of the zeroed buffer is kept
  // back. build01.lan gives build01.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "cfgsnap";
  std::string text(name);
  return text.substr(0, text.find('.'));
}

// With HOME unset or empty, the password database's home directory is used; if that fails too, the
// result is /.ssh/known_hosts.
std::string defaultKnownHosts() {
  const char* home = std::getenv("HOME");
  std::string directory = home != nullptr ? home : "";
  if (directory.empty()) {
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry != nullptr && entry->pw_dir != nullptr) directory = entry->pw_dir;
  }
  return directory + "/.ssh/known_hosts";
}

// Returns true with pushed false when HEAD has no commit, true with pushed true after a successful
// push, and false with error set otherwise.
bool pushHistory(const std::string& directory, const PushTarget& target, PushResult& result,
                 std::string& error) {
  // Declared first, so the repository, reference and remote objects below are destroyed before it
  // shuts libgit2 down.
  const Library library;
  result = PushResult{};
  git_repository* rawRepository = nullptr;
  // NO_SEARCH opens exactly this directory instead of walking up to a parent repository.
  if (git_repository_open_ext(&rawRepository, directory.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                              nullptr) != 0) {
    error = gitError("cannot open the git repository in " + directory);
    return false;
  }
  const Repository repository(rawRepository);
  git_reference* rawHead = nullptr;
  const int found = git_repository_head(&rawHead, repository.get());
  const Reference head(rawHead);
  // A new branch with no commit, or a missing HEAD, leaves nothing to push: success, with pushed
  // still false from the reset above.
  if (found == GIT_EUNBORNBRANCH || found == GIT_ENOTFOUND) return true;
  if (found != 0) {
    error = gitError("cannot read HEAD");
    return false;
  }
  // A detached HEAD is refused, so only a named local branch is ever pushed to BRANCH.
  if (git_reference_is_branch(head.get()) == 0) {
    error = "HEAD is detached; not pushing (check out a branch in " + directory + ")";
    return false;
  }

  PushState state;
  state.target = &target;
  state.knownHostsPath = target.knownHosts.empty() ? defaultKnownHosts() : target.knownHosts;
  sshHostAndPort(target.remote, state.host, state.port);

  git_remote* rawRemote = nullptr;
  git_remote_create_options createOptions;
  git_remote_create_options_init(&createOptions, GIT_REMOTE_CREATE_OPTIONS_VERSION);
  createOptions.repository = repository.get();
  // The remote is exactly what the operator named: no url.*.insteadOf of
  // some configuration rewrites where the history goes. (Its lookup also
  // leaks libgit2 1.5's regex match data on every call.)
  createOptions.flags = GIT_REMOTE_CREATE_SKIP_INSTEADOF | GIT_REMOTE_CREATE_SKIP_DEFAULT_FETCHSPEC;
  // No name is set in the options, so the remote is anonymous and nothing is written to the
  // repository's configuration.
  if (git_remote_create_with_opts(&rawRemote, target.remote.c_str(), &createOptions) != 0) {
    error = gitError("cannot use the remote " + target.remote);
    return false;
  }
  const Remote remote(rawRemote);
  // HEAD's full reference name goes on the left, giving for example
  // refs/heads/main:refs/heads/host1. With no leading + the push is not forced, so a remote branch
  // that diverged rejects it.
  std::string refspec =
      std::string(git_reference_name(head.get())) + ":refs/heads/" + target.branch;
  // git_strarray holds non-const char pointers, hence the mutable string and data(); refspec must
  // outlive the push.
  char* specs[] = {refspec.data()};
  const git_strarray refspecs{specs, 1};
  git_push_options options;
  git_push_options_init(&options, GIT_PUSH_OPTIONS_VERSION);
  options.callbacks.certificate_check = checkCertificate;
  options.callbacks.credentials = credentials;
  options.callbacks.push_update_reference = updateReference;
  // All three callbacks receive &state, which stays valid because git_remote_push returns before
  // state goes out of scope.
  options.callbacks.payload = &state;
  if (git_remote_push(remote.get(), &refspecs, &options) != 0) {
    // A reason recorded by a callback is more precise than libgit2's last error, so it takes
    // precedence.
    error = state.refusal.empty() ? gitError("cannot push to " + target.remote)
                                  : "cannot push to " + target.remote + ": " + state.refusal;
    return false;
  }
  // A rejected reference does not fail git_remote_push itself, so the callback's record is checked
  // separately.
  if (!state.rejected.empty()) {
    error = "the remote " + target.remote + " refused " + state.rejected;
    return false;
  }
  result.pushed = true;
  return true;
}

}  // namespace cfgsnap::history
