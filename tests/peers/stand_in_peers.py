#!/usr/bin/python3
"""stand_in_peers.py: a stand-in switch and a TFTP server on loopback.

Brings up, inside a private network namespace that has nothing but `lo`:

- one or more stand-in switches: Net-SNMP's snmpd on 127.0.0.1:161 (the
  second switch on 127.0.0.2:161, and so on), each with a configuration, a
  state directory and logs of its own (no system configuration is read),
  community "private" read-write and "public" read-only, and the switch's
  TFTP group served by tests/peers/switch_tftp_group.py, which uploads with
  curl from the switch's own address;
- tftpd-hpa on 127.0.0.1:69, in the foreground, serving a fresh directory
  with file creation enabled.

One switch uploads the configuration it is given, unchanged. With several,
each uploads a configuration of its own: the given one with the switch's
hostname and management address put in and a first line naming the switch,
so that a file credited to the wrong switch shows.

Used two ways:

    stand_in_peers.py [options] -- COMMAND [ARG...]
        makes the namespace, starts the peers, runs COMMAND in the namespace
        with the environment below, stops the peers and exits with COMMAND's
        status. Needs root (for unshare) and the peer packages.

    from stand_in_peers import StandInPeers   (tests)
        with StandInPeers(workdir) as peers: ...   inside a namespace made by
        enter_private_namespace().

COMMAND's environment: STAND_IN_AGENT (127.0.0.1), STAND_IN_RW_COMMUNITY,
STAND_IN_RO_COMMUNITY, STAND_IN_TFTP_SERVER (127.0.0.1), STAND_IN_TFTP_ROOT
(the served directory), STAND_IN_CONFIG (the configuration the first switch
uploads), STAND_IN_LOG_DIR (the peers' logs), and for every switch, in
order, STAND_IN_AGENTS (their addresses) and STAND_IN_CONFIGS (the
configurations they upload), separated by blanks.

The namespace is also a PID namespace whose first process is this program:
when it ends, however it ends, the kernel ends every peer with it, and the
network namespace goes away with its last process.
"""

import argparse
import ctypes
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
HANDLER = os.path.join(HERE, "switch_tftp_group.py")
TABLE_HANDLER = os.path.join(HERE, "switch_copy_table.py")
SAMPLE_CONFIG = os.path.join(HERE, "sample-running-config.txt")
PYTHON = "/usr/bin/python3"
SNMPD = "/usr/sbin/snmpd"
TFTPD = "/usr/sbin/in.tftpd"
SNMPGET = "/usr/bin/snmpget"
CURL = "/usr/bin/curl"
REQUIRED = (PYTHON, SNMPD, TFTPD, SNMPGET, CURL, "/usr/bin/unshare", "/usr/sbin/ip")

LOOPBACK = "127.0.0.1"
LOOPBACK6 = "::1"
# Every switch has an address of its own on `lo`, which in the namespace
# holds the whole of 127.0.0.0/8.
MAX_SWITCHES = 254
RW_COMMUNITY = "private"
RO_COMMUNITY = "public"
RESULT_OID = ".1.3.6.1.4.1.9.5.1.5.5.0"
# Any row's protocol column: every writable column of the config-copy
# table reads as something (switch_copy_table.py).
TABLE_PROBE_OID = ".1.3.6.1.4.1.9.9.96.1.1.1.1.2.1"
GROUP_SUBTREE = ".1.3.6.1.4.1.9.5.1.5"
TABLE_SUBTREE = ".1.3.6.1.4.1.9.9.96"
INSIDE_MARK = "STAND_IN_PEERS_NAMESPACE"


def missing_requirements():
    """What keeps the peers from running here, as text; empty when nothing."""
    reasons = []
    if os.geteuid() != 0:
        reasons.append("not root (a private network namespace needs root)")
    absent = [path for path in REQUIRED if not os.access(path, os.X_OK)]
    if absent:
        reasons.append("not installed: " + " ".join(absent) + " (run tools/install-test-peers)")
    return "; ".join(reasons)


class FailureRecorder(unittest.TextTestResult):
    """A test result that remembers, in FailureRecorder.failed, that a test
    failed, so that a module's tearDownModule can show the peers' logs
    then and only then."""

    failed = False

    def addFailure(self, test, err):
        FailureRecorder.failed = True
        super().addFailure(test, err)

    def addError(self, test, err):
        FailureRecorder.failed = True
        super().addError(test, err)

    def addSubTest(self, test, subtest, err):
        if err is not None:
            FailureRecorder.failed = True
        super().addSubTest(test, subtest, err)


def run_unittests_in_namespace(description, problem, argv, result_class=None):
    """Runs this module's unit tests next to the peers, in a private namespace.

    When `problem` names what is missing, the tests cannot run: outside CI
    that is a skip (exit status 77, which CTest reports as skipped), in CI
    (CI=true) a failure, since CI installs the peers. With `result_class`
    (such as FailureRecorder) the tests' results are of that class. Does
    not return.
    """
    if problem:
        if os.environ.get("CI") == "true":
            print("FAILED: %s must run in CI, but: %s" % (description, problem))
            sys.exit(1)
        print("SKIPPED: %s: %s" % (description, problem))
        sys.exit(77)
    enter_private_namespace()
    runner = unittest.TextTestRunner(resultclass=result_class, verbosity=2)
    unittest.main(module="__main__", argv=argv, testRunner=runner)


def enter_private_namespace(argv=None):
    """Re-runs this process in a new network and PID namespace, once.

    Returns in the namespace (with `lo` up); the original process waits for
    the namespace's first process and exits with its status. Stopping the
    original process (SIGINT, SIGTERM, SIGHUP) asks the namespace to stop
    and, failing that within five seconds, ends it; if the original process
    is killed outright, the kernel ends the namespace all the same.
    """
    mark = os.environ.get(INSIDE_MARK)
    if mark == "inside":
        return
    if mark is None:
        sys.exit(run_in_namespace(argv or [sys.executable] + sys.argv))
    os.environ[INSIDE_MARK] = "inside"
    # PID 1 of a namespace ignores every signal it has no handler for: these
    # become a normal exit, so that `with` blocks stop the peers.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda received, _: sys.exit(128 + received))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


class Stop(Exception):
    pass


def run_in_namespace(argv):
    env = dict(os.environ, **{INSIDE_MARK: "entering"})
    # unshare ignores SIGINT and SIGTERM while it waits; --kill-child makes
    # its own end kill the namespace's first process, and so the namespace.
    # --mount-proc gives the namespace a /proc of its own PIDs: tools that
    # read /proc/<pid> (LeakSanitizer among them) would otherwise find the
    # host's processes there.
    command = ["unshare", "--net", "--pid", "--fork", "--mount-proc", "--kill-child", "--"] + argv
    child = subprocess.Popen(command, env=env, preexec_fn=die_with_parent)

    def stop(received, _):
        raise Stop(received)

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(number) is not signal.SIG_IGN:
            signal.signal(number, stop)
    try:
        return child.wait()
    except (Stop, KeyboardInterrupt) as stopped:
        received = stopped.args[0] if isinstance(stopped, Stop) else signal.SIGINT
        for pid in children_of(child.pid):
            os.kill(pid, signal.SIGTERM)
        try:
            child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        return 128 + received


def die_with_parent():
    # PR_SET_PDEATHSIG: unshare gets SIGKILL if this process dies first.
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)


def children_of(pid):
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            children.append(int(entry))
    return children


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.05)


def agent_address(number):
    """The address of switch `number` (1, 2, ...): 127.0.0.1, 127.0.0.2, ..."""
    return "127.0.0.%d" % number


def switch_config(text, number, agent):
    """The configuration switch `number` of several uploads, as bytes.

    `text` with the sample's hostname and management address replaced by the
    switch's own, under a first line that names the switch and its agent
    address: every switch's file differs from every other's.
    """
    own = text.replace(b"lab-sw1", b"lab-sw%d" % number)
    own = own.replace(b"192.0.2.11/", b"192.0.2.%d/" % (10 + number))
    return b"# Stand-in switch %d, agent address %s\n" % (number, agent.encode()) + own


class Kind:
    """What a stand-in switch serves: the TFTP group, the config-copy table
    (switch_copy_table.py, with `table_flags` such as --no-inet-columns or
    --fail-cause N), or both."""

    def __init__(self, group=True, table=False, table_flags=()):
        if not group and not table:
            raise ValueError("a switch serves the TFTP group, the table or both")
        self.group = group
        self.table = table
        self.table_flags = tuple(table_flags)


GROUP_ONLY = Kind()
TABLE_ONLY = Kind(group=False, table=True)
BOTH = Kind(group=True, table=True)


class Switch:
    """One stand-in switch: its address, the configuration it uploads, its files."""

    def __init__(self, number, agent, config, home, log_dir, suffix, kind=GROUP_ONLY):
        self.number = number
        self.agent = agent
        self.config = config
        self.kind = kind
        self.conf = os.path.join(home, "snmpd.conf")
        self.state = os.path.join(home, "snmpd-state")
        self.pid_file = os.path.join(home, "snmpd.pid")
        self.snmpd_log = os.path.join(log_dir, "snmpd%s.log" % suffix)
        self.switch_log = os.path.join(log_dir, "switch%s.log" % suffix)
        self.table_log = os.path.join(log_dir, "table%s.log" % suffix)


class StandInPeers:
    """snmpd switches with the TFTP group handler, and tftpd-hpa, in one directory.

    `switches` stand-in switches (1 to MAX_SWITCHES), on 127.0.0.1, 127.0.0.2,
    ... One switch keeps its files in `workdir` itself and uploads `config`
    unchanged; several keep them in workdir/switch-N and upload the
    configurations of switch_config(), written to workdir/switch-N. The
    attributes `config`, `snmpd_log` and `switch_log` are the first switch's;
    `switches` lists them all.

    `kinds` says what each switch serves (a Kind per switch; default: the
    TFTP group alone). With `tftp_ipv6`, a second tftpd-hpa serves the same
    directory on [::1]:69.
    """

    def __init__(self, workdir, config=SAMPLE_CONFIG, upload_seconds=2.5, switches=1,
                 kinds=None, tftp_ipv6=False):
        if not 1 <= switches <= MAX_SWITCHES:
            raise ValueError("between 1 and %d switches, not %d" % (MAX_SWITCHES, switches))
        kinds = list(kinds or [GROUP_ONLY] * switches)
        if len(kinds) != switches:
            raise ValueError("%d kinds for %d switches" % (len(kinds), switches))
        self.tftp_ipv6 = tftp_ipv6
        self.workdir = os.path.abspath(workdir)
        self.upload_seconds = upload_seconds
        # More snmpd.conf lines for every switch (SNMPv3 users, say).
        self.extra_snmpd_lines = []
        self.tftp_root = os.path.join(self.workdir, "tftp")
        self.log_dir = os.path.join(self.workdir, "log")
        self.tftpd_log = os.path.join(self.log_dir, "tftpd.log")
        self.source_config = os.path.abspath(config)
        if switches == 1:
            self.switches = [Switch(1, LOOPBACK, self.source_config, self.workdir,
                                    self.log_dir, "", kinds[0])]
        else:
            self.switches = [
                Switch(number, agent_address(number),
                       os.path.join(self.workdir, "switch-%d" % number, "running-config.txt"),
                       os.path.join(self.workdir, "switch-%d" % number), self.log_dir,
                       "-%d" % number, kinds[number - 1])
                for number in range(1, switches + 1)]
        first = self.switches[0]
        self.config = first.config
        self.snmpd_log = first.snmpd_log
        self.switch_log = first.switch_log
        self.processes = []

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def environment(self):
        return {
            "STAND_IN_AGENT": LOOPBACK,
            "STAND_IN_RW_COMMUNITY": RW_COMMUNITY,
            "STAND_IN_RO_COMMUNITY": RO_COMMUNITY,
            "STAND_IN_TFTP_SERVER": LOOPBACK,
            "STAND_IN_TFTP_ROOT": self.tftp_root,
            "STAND_IN_CONFIG": self.config,
            "STAND_IN_LOG_DIR": self.log_dir,
            "STAND_IN_AGENTS": " ".join(switch.agent for switch in self.switches),
            "STAND_IN_CONFIGS": " ".join(switch.config for switch in self.switches),
        }

    def start(self):
        os.makedirs(self.log_dir, exist_ok=True)
        self.start_tftpd()
        self.start_snmpd()

    def read_config(self, switch):
        """The octets `switch` uploads."""
        with open(switch.config, "rb") as source:
            return source.read()

    def start_tftpd(self):
        os.makedirs(self.tftp_root, exist_ok=True)
        # tftpd-hpa drops to this user after its chroot into the directory.
        user = "tftp" if self.has_user("tftp") else "nobody"
        entry = pwd.getpwnam(user)
        os.chown(self.tftp_root, entry.pw_uid, entry.pw_gid)
        os.chmod(self.tftp_root, 0o755)
        # In listen mode tftpd-hpa looks its address up and gives up when only
        # loopback exists, telling nobody but syslog. So the socket is bound
        # here and handed over as standard input, the way inetd does it; -t
        # keeps the server waiting for further requests for an hour.
        sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM)]
        sockets[0].bind((LOOPBACK, 69))
        if self.tftp_ipv6:
            sockets.append(socket.socket(socket.AF_INET6, socket.SOCK_DGRAM))
            sockets[1].bind((LOOPBACK6, 69))
        for sock in sockets:
            with sock, open(self.tftpd_log, "ab") as log:
                process = subprocess.Popen(
                    [TFTPD, "-t", "3600", "--create", "--secure",
                     "--user", user, "--verbose", self.tftp_root],
                    stdin=sock.fileno(), stdout=log, stderr=subprocess.STDOUT)
            self.processes.append(process)

    def start_snmpd(self):
        """Starts every switch's snmpd, then waits until each one answers."""
        if len(self.switches) > 1:
            with open(self.source_config, "rb") as source:
                text = source.read()
            for switch in self.switches:
                os.makedirs(os.path.dirname(switch.conf), exist_ok=True)
                with open(switch.config, "wb") as out:
                    out.write(switch_config(text, switch.number, switch.agent))
        for switch in self.switches:
            self.start_switch(switch)
        for switch in self.switches:
            probe = RESULT_OID if switch.kind.group else TABLE_PROBE_OID
            wait_until(lambda: self.snmpd_answers(switch.agent, probe), 10,
                       "snmpd to answer on %s:161" % switch.agent)

    def start_switch(self, switch):
        os.makedirs(switch.state, exist_ok=True)
        handlers = []
        served = []
        if switch.kind.group:
            handler = " ".join([PYTHON, HANDLER, "--config", switch.config,
                                "--source", switch.agent,
                                "--upload-seconds", str(self.upload_seconds),
                                "--log", switch.switch_log])
            handlers.append("pass_persist %s %s" % (GROUP_SUBTREE, handler))
            served.append("the TFTP group")
        if switch.kind.table:
            handler = " ".join([PYTHON, TABLE_HANDLER, "--config", switch.config,
                                "--source", switch.agent, "--source6", LOOPBACK6,
                                "--upload-seconds", str(self.upload_seconds),
                                "--log", switch.table_log] + list(switch.kind.table_flags))
            handlers.append("pass_persist %s %s" % (TABLE_SUBTREE, handler))
            served.append("the config-copy table")
        with open(switch.conf, "w") as out:
            out.write("\n".join([
                "# Stand-in switch %d: %s, on loopback." % (switch.number, " and ".join(served)),
                "agentaddress udp:%s:161" % switch.agent,
                # SMUX on the switch's own address too: several switches
                # would otherwise all ask for 127.0.0.1:199.
                "smuxsocket %s" % switch.agent,
                "rwcommunity %s default" % RW_COMMUNITY,
                "rocommunity %s default" % RO_COMMUNITY,
            ] + handlers + self.extra_snmpd_lines + [""]))
        env = dict(os.environ, SNMP_PERSISTENT_DIR=switch.state, MIBS="", MIBDIRS=switch.state)
        log = open(switch.snmpd_log, "ab")
        with log:
            process = subprocess.Popen(
                [SNMPD, "-f", "-C", "-c", switch.conf, "-Lf", switch.snmpd_log, "-r",
                 "-p", switch.pid_file],
                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.processes.append(process)

    @staticmethod
    def has_user(name):
        try:
            pwd.getpwnam(name)
            return True
        except KeyError:
            return False

    def snmpd_answers(self, agent=LOOPBACK, probe=RESULT_OID):
        for process in self.processes:
            if process.poll() is not None:
                raise RuntimeError("%s exited with status %d; see %s" %
                                   (process.args[0], process.returncode, self.log_dir))
        probe = subprocess.run(
            [SNMPGET, "-v1", "-c", RO_COMMUNITY, "-t", "0.3", "-r", "0", "-On",
             agent, probe],
            env=dict(os.environ, MIBS="", SNMPCONFPATH=self.workdir),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
        return probe.returncode == 0

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in reversed(self.processes):
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.processes = []


def main():
    parser = argparse.ArgumentParser(
        description="Runs COMMAND next to a stand-in switch and TFTP server, in a "
        "private network namespace.")
    parser.add_argument("--config", default=SAMPLE_CONFIG,
                        help="configuration the switch uploads (default: the sample)")
    parser.add_argument("--upload-seconds", type=float, default=2.5,
                        help="least time an upload takes (default 2.5)")
    parser.add_argument("--switches", type=int, default=1,
                        help="stand-in switches, on 127.0.0.1, 127.0.0.2, ... (default 1)")
    parser.add_argument("--workdir", help="directory for the peers' files (default: a "
                        "temporary directory, removed afterwards)")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no COMMAND given")
    if not 1 <= args.switches <= MAX_SWITCHES:
        parser.error("--switches: between 1 and %d" % MAX_SWITCHES)
    problem = missing_requirements()
    if problem:
        sys.exit("stand_in_peers: cannot run: " + problem)
    enter_private_namespace()
    workdir = args.workdir or tempfile.mkdtemp(prefix="cfgsnap-peers-")
    try:
        with StandInPeers(workdir, args.config, args.upload_seconds, args.switches) as peers:
            env = dict(os.environ, **peers.environment())
            env.pop(INSIDE_MARK, None)
            status = subprocess.run(command, env=env, check=False).returncode
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    sys.exit(status)


if __name__ == "__main__":
    main()
