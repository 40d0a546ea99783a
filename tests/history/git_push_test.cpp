// Tests of pushHistory: to bare repositories on a local path and by file://
// URL (the pushed branch holds exactly the local history, two sites meet in
// one central repository on branches of their own, a failed push keeps
// the commits for the next, a remote that moved on is not overwritten), and
// over ssh to a real sshd started by the test on loopback in namespaces of
// its own, with a key and known_hosts made for the test (known, unknown
// and changed host keys).
#include "history/git_push.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/file_text.h"
#include "support/private_network.h"
#include "support/scratch_dir.h"

// libgit2 1.5's ssh transport loses a few dozen octets of each connection
// (its known_hosts handle, the server's list of methods, a path): inside
// libssh2 or below git_remote_connect_ext, nowhere this code can free them.
// A push of this code's that loses its own objects still shows. The
// libraries keep no frame pointers: only the slow unwinder finds the frames
// these name.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libssh2_knownhost_init\nleak:libssh2_userauth_list\nleak:git_remote_connect_ext\n";
}

namespace cfgsnap::history {
namespace {

namespace fs = std::filesystem;

struct CommandResult {
  int status = -1;
  std::string out;
};

CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, got);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The output of a git command in `repository` that must succeed.
std::string git(const fs::path& repository, const std::string& arguments) {
  const CommandResult result =
      run("git -c user.name=Site -c user.email=site@example.invalid -C '" + repository.string() +
          "' " + arguments);
  EXPECT_EQ(result.status, 0) << "git " << arguments << ": " << result.out;
  return result.out;
}

class GitPushTest : public ::testing::Test {
 protected:
  // A site's history: a repository with `commits` commits of one file.
  fs::path site(const std::string& name, int commits) {
    const fs::path path = dir_ / name;
    git(dir_, "init -q -b main '" + path.string() + "'");
    for (int i = 0; i < commits; ++i) addCommit(path, name + ".cfg", std::to_string(i));
    return path;
  }

  void addCommit(const fs::path& repository, const std::string& file, const std::string& text) {
    testing::writePrivateFile(repository / file, text + "\n");
    git(repository, "add '" + file + "'");
    git(repository, "commit -q -m 'run " + text + "'");
  }

  fs::path central(const std::string& name = "central.git") {
    const fs::path path = dir_ / name;
    git(dir_, "init -q --bare '" + path.string() + "'");
    return path;
  }

  const testing::ScratchDir scratch_{"cfgsnap-git-push-"};
  const fs::path& dir_ = scratch_.path();
};

TEST_F(GitPushTest, PushedBranchHoldsExactlyTheLocalHistory) {
  struct Case {
    const char* name;
    std::string remote;
  };
  const fs::path bare = central();
  const std::vector<Case> cases = {
      {"local path", bare.string()},
      {"file URL", "file://" + bare.string()},
  };
  int count = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path local = site("site" + std::to_string(count), 2 + count);
    const std::string branch = "site-" + std::to_string(count++);
    PushResult result;
    std::string error;
    ASSERT_TRUE(pushHistory(local.string(), {c.remote, branch, "", ""}, result, error)) << error;
    EXPECT_TRUE(result.pushed);
    EXPECT_EQ(git(bare, "rev-list " + branch), git(local, "rev-list main"));
    EXPECT_EQ(git(bare, "rev-parse " + branch), git(local, "rev-parse HEAD"));
  }
  // The central repository holds the sites' branches and nothing else.
  EXPECT_EQ(git(bare, "for-each-ref '--format=%(refname)'"),
            "refs/heads/site-0\nrefs/heads/site-1\n");
}

TEST_F(GitPushTest, TwoSitesMeetInOneCentralRepositoryEachOnItsOwnBranch) {
  const fs::path bare = central();
  const fs::path north = site("north", 2);
  const fs::path south = site("south", 3);
  PushResult result;
  std::string error;
  ASSERT_TRUE(pushHistory(north.string(), {bare.string(), "north", "", ""}, result, error)) << error;
  ASSERT_TRUE(pushHistory(south.string(), {bare.string(), "south", "", ""}, result, error)) << error;
  // Each site again, after a run of its own: neither disturbs the other.
  addCommit(north, "north.cfg", "later");
  ASSERT_TRUE(pushHistory(north.string(), {bare.string(), "north", "", ""}, result, error)) << error;
  addCommit(south, "south.cfg", "later");
  ASSERT_TRUE(pushHistory(south.string(), {bare.string(), "south", "", ""}, result, error)) << error;
  EXPECT_EQ(git(bare, "rev-list north"), git(north, "rev-list HEAD"));
  EXPECT_EQ(git(bare, "rev-list south"), git(south, "rev-list HEAD"));
  EXPECT_EQ(git(bare, "show north:north.cfg"), "later\n");
  EXPECT_EQ(git(bare, "show south:south.cfg"), "later\n");
  // A clone of the central repository sees both sites' files.
  const fs::path clone = dir_ / "clone";
  git(dir_, "clone -q '" + bare.string() + "' '" + clone.string() + "'");
  EXPECT_EQ(git(clone, "branch -r '--format=%(refname:short)'"),
            "origin/north\norigin/south\n");
}

TEST_F(GitPushTest, FailedPushKeepsTheCommitsAndTheNextPushCarriesThemAll) {
  const fs::path local = site("site", 1);
  const std::string head = git(local, "rev-parse HEAD");
  const fs::path missing = dir_ / "not-yet.git";
  PushResult result;
  std::string error;
  EXPECT_FALSE(pushHistory(local.string(), {missing.string(), "site", "", ""}, result, error));
  EXPECT_FALSE(result.pushed);
  EXPECT_NE(error, "");
  EXPECT_EQ(git(local, "rev-parse HEAD"), head);
  // Another run commits while the remote is still away; then it comes.
  addCommit(local, "site.cfg", "second");
  EXPECT_FALSE(pushHistory(local.string(), {missing.string(), "site", "", ""}, result, error));
  central("not-yet.git");
  error.clear();
  addCommit(local, "site.cfg", "third");
  ASSERT_TRUE(pushHistory(local.string(), {missing.string(), "site", "", ""}, result, error))
      << error;
  EXPECT_EQ(git(missing, "rev-list site"), git(local, "rev-list HEAD"));
  EXPECT_EQ(git(missing, "rev-list --count site"), "3\n");
}

TEST_F(GitPushTest, RemoteBranchThatMovedOnIsNotOverwritten) {
  const fs::path bare = central();
  const fs::path local = site("site", 1);
  PushResult result;
  std::string error;
  ASSERT_TRUE(pushHistory(local.string(), {bare.string(), "site", "", ""}, result, error)) << error;
  // Someone else pushed to this site's branch: another runner by mistake.
  const fs::path intruder = dir_ / "intruder";
  git(dir_, "clone -q -b site '" + bare.string() + "' '" + intruder.string() + "'");
  addCommit(intruder, "other.cfg", "theirs");
  git(intruder, "push -q origin site");
  const std::string theirs = git(bare, "rev-parse site");
  addCommit(local, "site.cfg", "ours");
  EXPECT_FALSE(pushHistory(local.string(), {bare.string(), "site", "", ""}, result, error));
  EXPECT_NE(error, "");
  EXPECT_EQ(git(bare, "rev-parse site"), theirs);
}

TEST_F(GitPushTest, HistoryWithoutACommitHasNothingToPush) {
  const fs::path bare = central();
  const fs::path local = site("site", 0);
  PushResult result;
  std::string error;
  ASSERT_TRUE(pushHistory(local.string(), {bare.string(), "site", "", ""}, result, error)) << error;
  EXPECT_FALSE(result.pushed);
  EXPECT_EQ(git(bare, "for-each-ref"), "");
}

TEST(GitRemoteTest, RemotesTakenAndRefused) {
  struct Case {
    const char* remote;
    bool taken;
    const char* host;  // For an ssh remote.
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"/srv/git/configs.git", true, nullptr, 0},
      {"relative/configs.git", true, nullptr, 0},
      {"file:///srv/git/configs.git", true, nullptr, 0},
      {"ssh://git@central.example/srv/configs.git", true, "central.example", 22},
      {"ssh://central.example:2222/srv/configs.git", true, "central.example", 2222},
      {"ssh://git@[::1]:2200/configs.git", true, "::1", 2200},
      {"git+ssh://central.example/configs.git", true, "central.example", 22},
      {"git@central.example:configs.git", true, "central.example", 22},
      {"central.example:/srv/configs.git", true, "central.example", 22},
      {"https://central.example/configs.git", false, nullptr, 0},
      {"git://central.example/configs.git", false, nullptr, 0},
      {"ssh://git:hunter2@central.example/configs.git", false, nullptr, 0},
      {"ssh://central.example:99999/configs.git", false, nullptr, 0},
      {"ssh:///configs.git", false, nullptr, 0},
      {"", false, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    const std::string problem = remoteProblem(c.remote);
    EXPECT_EQ(problem.empty(), c.taken) << problem;
    // A refusal never repeats a password.
    EXPECT_EQ(problem.find("hunter2"), std::string::npos);
    std::string host;
    std::uint16_t port = 0;
    if (c.host != nullptr) {
      ASSERT_TRUE(sshHostAndPort(c.remote, host, port));
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else if (c.taken) {
      EXPECT_FALSE(sshHostAndPort(c.remote, host, port));
    }
  }
  EXPECT_TRUE(validBranchName("site-north"));
  EXPECT_FALSE(validBranchName("two..dots"));
  EXPECT_FALSE(validBranchName(""));
  EXPECT_FALSE(validBranchName("ends.lock"));
  EXPECT_EQ(shortHostName().find('.'), std::string::npos);
  EXPECT_NE(shortHostName(), "");
}

// A real sshd on 127.0.0.1:22 in network and mount namespaces of the test's
// own (its privilege separation directory on a tmpfs over /run there), that
// lets root in with the test's client key alone.
class SshPushTest : public GitPushTest {
 protected:
  void SetUp() override {
    if (::access("/usr/sbin/sshd", X_OK) != 0) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "CI must have openssh-server";
      GTEST_SKIP() << "/usr/sbin/sshd (Debian package openssh-server) is not installed";
    }
    ASSERT_NO_FATAL_FAILURE(testing::enterPrivateNetwork(CLONE_NEWNS));
    if (IsSkipped()) return;
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
    runMounted_ = true;
    ASSERT_EQ(::mkdir("/run/sshd", 0755), 0) << std::strerror(errno);
    keygen("host_key", "ed25519");
    keygen("other_host_key", "ed25519");
    keygen("client_key", "ed25519");
    fs::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys");
    testing::writePrivateFile(dir_ / "sshd_config",
                              "ListenAddress 127.0.0.1\n"
                              "Port 22\n"
                              "HostKey " + (dir_ / "host_key").string() + "\n"
                              "AuthorizedKeysFile " + (dir_ / "authorized_keys").string() + "\n"
                              "PermitRootLogin prohibit-password\n"
                              "PasswordAuthentication no\n"
                              "KbdInteractiveAuthentication no\n"
                              "UsePAM no\n"
                              "StrictModes no\n"
                              "PidFile none\n"
                              "LogLevel FATAL\n");
    sshd_ = ::fork();
    ASSERT_GE(sshd_, 0);
    if (sshd_ == 0) {
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f",
              (dir_ / "sshd_config").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(waitForSshd()) << "sshd did not listen on 127.0.0.1:22";
    bare_ = central();
    local_ = site("site", 2);
  }

  void TearDown() override {
    if (sshd_ > 0) {
      ::kill(sshd_, SIGTERM);
      ::waitpid(sshd_, nullptr, 0);
    }
    if (runMounted_) ::umount2("/run", MNT_DETACH);
  }

  void keygen(const std::string& name, const std::string& type) {
    const CommandResult made = run("ssh-keygen -q -t " + type + " -N '' -C test -f '" +
                                   (dir_ / name).string() + "' </dev/null");
    ASSERT_EQ(made.status, 0) << made.out;
  }

  bool waitForSshd() {
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(22);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // A known_hosts line for 127.0.0.1 with the public key in `file`.
  std::string knownHostsLine(const std::string& file) {
    const std::string pub = testing::readFile(dir_ / file);
    return "127.0.0.1 " + pub.substr(0, pub.rfind(' ')) + "\n";
  }

  fs::path knownHosts(const std::string& text) {
    const fs::path path = dir_ / "known_hosts";
    testing::writePrivateFile(path, text);
    return path;
  }

  PushTarget target(const fs::path& known) const {
    return {"ssh://root@127.0.0.1" + bare_.string(), "site", (dir_ / "client_key").string(),
            known.string()};
  }

  const fs::path& bare() const { return bare_; }
  const fs::path& local() const { return local_; }

 private:
  pid_t sshd_ = -1;
  bool runMounted_ = false;
  fs::path bare_;
  fs::path local_;
};

TEST_F(SshPushTest, PushesWhenTheHostKeyIsKnown) {
  if (IsSkipped()) return;
  PushResult result;
  std::string error;
  for (const std::string& known :
       {knownHostsLine("host_key.pub"),
        // Hashed by ssh-keygen -H, as ssh writes it by default on Debian.
        std::string("hashed")}) {
    SCOPED_TRACE(known);
    fs::path file = knownHosts(knownHostsLine("host_key.pub"));
    if (known == "hashed") {
      const CommandResult hashed = run("ssh-keygen -q -H -f '" + file.string() + "'");
      ASSERT_EQ(hashed.status, 0) << hashed.out;
      ASSERT_EQ(testing::readFile(file).find("127.0.0.1"), std::string::npos);
      addCommit(local(), "site.cfg", "after the hashed file");
    }
    ASSERT_TRUE(pushHistory(local().string(), target(file), result, error)) << error;
    EXPECT_TRUE(result.pushed);
    EXPECT_EQ(git(bare(), "rev-list site"), git(local(), "rev-list HEAD"));
  }
}

TEST_F(SshPushTest, UnknownChangedOrUnreadableHostKeyRefusesThePush) {
  if (IsSkipped()) return;
  struct Case {
    const char* name;
    std::string known;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"unknown", "# nothing here\n", "is not in"},
      {"another host's entry", "[127.0.0.1]:2222 " + knownHostsLine("host_key.pub").substr(10),
       "is not in"},
      {"changed", knownHostsLine("other_host_key.pub"), "is not the one"},
      {"revoked", "@revoked " + knownHostsLine("host_key.pub"), "is revoked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PushResult result;
    std::string error;
    EXPECT_FALSE(pushHistory(local().string(), target(knownHosts(c.known)), result, error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_NE(error.find("SHA256:"), std::string::npos) << error;
    EXPECT_EQ(git(bare(), "for-each-ref"), "");
  }
  PushResult result;
  std::string error;
  EXPECT_FALSE(pushHistory(local().string(), target(dir_ / "missing_known_hosts"), result, error));
  EXPECT_NE(error.find("cannot check the host key"), std::string::npos) << error;
  EXPECT_EQ(git(bare(), "for-each-ref"), "");
}

TEST_F(SshPushTest, WithoutAKeyFileUsesTheKeysOfSshAgent) {
  if (IsSkipped()) return;
  const fs::path socket = dir_ / "agent.sock";
  const pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    ::execlp("ssh-agent", "ssh-agent", "-D", "-a", socket.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int attempt = 0; attempt < 200 && !fs::exists(socket); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const char* before = std::getenv("SSH_AUTH_SOCK");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
  const CommandResult added = run("ssh-add -q '" + (dir_ / "client_key").string() + "'");
  PushTarget viaAgent = target(knownHosts(knownHostsLine("host_key.pub")));
  viaAgent.sshKey.clear();
  PushResult result;
  std::string error;
  const bool pushed = pushHistory(local().string(), viaAgent, result, error);
  // An agent without the key the server takes: refused.
  run("ssh-add -q -D");
  addCommit(local(), "site.cfg", "after the agent forgot");
  std::string refusal;
  const bool pushedWithout = pushHistory(local().string(), viaAgent, result, refusal);
  if (before != nullptr) {
    ::setenv("SSH_AUTH_SOCK", saved.c_str(), 1);
  } else {
    ::unsetenv("SSH_AUTH_SOCK");
  }
  ::kill(agent, SIGTERM);
  ::waitpid(agent, nullptr, 0);
  ASSERT_EQ(added.status, 0) << added.out;
  EXPECT_TRUE(pushed) << error;
  EXPECT_FALSE(pushedWithout);
  EXPECT_NE(refusal, "");
  EXPECT_EQ(git(bare(), "rev-parse site"), git(local(), "rev-parse HEAD~1"));
}

TEST_F(SshPushTest, KeyTheServerDoesNotTakeFailsWithoutItsContents) {
  if (IsSkipped()) return;
  keygen("stranger_key", "ed25519");
  PushTarget stranger = target(knownHosts(knownHostsLine("host_key.pub")));
  stranger.sshKey = (dir_ / "stranger_key").string();
  PushResult result;
  std::string error;
  EXPECT_FALSE(pushHistory(local().string(), stranger, result, error));
  EXPECT_NE(error.find("refused the key"), std::string::npos) << error;
  const std::string key = testing::readFile(dir_ / "stranger_key");
  const std::string body = key.substr(key.find('\n') + 1, 40);
  EXPECT_EQ(error.find(body), std::string::npos) << error;
  EXPECT_EQ(git(bare(), "for-each-ref"), "");
}

}  // namespace
}  // namespace cfgsnap::history
