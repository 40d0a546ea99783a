// git_push.h: pushHistory, the push of the history's current branch to a
// central repository, so that the configurations do not stay on the one
// host that received them.
//
// The remote is a local path, a file:// URL, or ssh (ssh://[USER@]HOST
// [:PORT]/PATH, or [USER@]HOST:PATH); anything else, and a URL that carries
// a password, is refused by remoteProblem before the run. The local branch
// that HEAD names is pushed to refs/heads/BRANCH on the remote, without
// force: a remote branch that holds commits this history lacks refuses the
// push rather than lose them. A push that fails leaves the local commits as
// they are; the next push carries every commit still missing there. A
// history with no commit yet has nothing to push, which is no failure.
//
// Over ssh the user is the URL's, else the local user's name. The key is
// --git-ssh-key's (a key without a passphrase: one with a passphrase goes
// into ssh-agent instead), else ssh-agent's identities. The server's host
// key must be in the known_hosts file (checkHostKey, known_hosts.h): an
// unknown, changed or revoked key refuses the push before anything is
// sent, and the reason names the host and the offered key's fingerprint;
// nothing is ever added to the file.
//
// Failures give false and the reason in `error`; no reason ever holds the
// key's contents. The repository is opened for the push and closed after:
// the caller holds the run lock on DIR. Linux and POSIX only, as libgit2 is
// in this build.
#pragma once

#include <cstdint>
#include <string>

namespace cfgsnap::history {

struct PushTarget {
  std::string remote;
  std::string branch;      // The remote branch's short name.
  std::string sshKey;      // Private key file; empty: ssh-agent.
  std::string knownHosts;  // Empty: defaultKnownHosts().
};

// What a push did: `pushed` is false when the history had no commit yet.
struct PushResult {
  bool pushed = false;
};

// remoteProblem: why `remote` cannot be pushed to; empty when it can. The
// text never repeats a password found in it.
std::string remoteProblem(const std::string& remote);

// validBranchName: whether refs/heads/NAME is a valid reference name.
bool validBranchName(const std::string& name);

// shortHostName: this host's name up to its first dot; "cfgsnap" when the
// system gives none.
std::string shortHostName();

// defaultKnownHosts: ~/.ssh/known_hosts of the user running this, HOME
// first, then the password database.
std::string defaultKnownHosts();

// sshHostAndPort: for an ssh remote, the host (brackets of an IPv6 address
// removed) and the port (22 unless named); false for any other remote.
bool sshHostAndPort(const std::string& remote, std::string& host, std::uint16_t& port);

[[nodiscard]] bool pushHistory(const std::string& directory, const PushTarget& target,
                               PushResult& result, std::string& error);

}  // namespace cfgsnap::history
