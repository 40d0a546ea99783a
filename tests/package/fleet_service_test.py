#!/usr/bin/python3
"""Tests of cfgsnap-fleet as the Debian package runs it: the package's
systemd units and maintainer scripts, taken from the package itself
(extracted with dpkg-deb into a temporary root, never installed).

Usage: fleet_service_test.py --package-dir DIR --source-dir DIR MODE

  units     systemd-analyze verify on the extracted units says nothing (in a
            root that holds the host's units beside the package's, with
            MANPATH at the package's pages), and finds a fault planted in a
            copy; systemd-analyze security --offline=true rates the service
            at an exposure of 2.0 or less; the timer is daily, randomized
            and persistent, and nothing enables it on installation
  service   the service's own command line run against a stand-in switch
            (tests/peers/stand_in_peers.py) in a private network namespace,
            directly as the unit says (not through systemd-run, whose
            service would not be in that namespace), as the user cfgsnap (made by the
            package's postinst when missing), with CAP_NET_BIND_SERVICE as
            its one capability, the environment systemd gives, and the unit's
            umask. Its receiver binds port 69 on 127.0.0.1; the file arrives
            and is committed. The same run without the capability cannot
            bind the port: the capability is what lets it.

Exits 77 (skipped) when a needed tool is missing or when not root, except
under CI=true, where that is a failure.
"""

import argparse
import os
import pwd
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import package_test  # noqa: E402
import stand_in_peers  # noqa: E402
from fake_agent_runs import cannot_run  # noqa: E402

ARGS = None
UNITS = ("cfgsnap-fleet.service", "cfgsnap-fleet.timer")
# The directories where systemd looks for a package's units.
UNIT_DIRS = ("lib/systemd/system", "usr/lib/systemd/system")
MAX_EXPOSURE = 2.0
RUN_LIMIT_SECONDS = 60
# What systemd puts in a system service's environment (systemd.exec(5),
# "Environment variables in spawned processes"), besides the user's.
SYSTEMD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def the_package():
    return package_test.package_in(ARGS.package_dir)


def extract(root):
    subprocess.run(["dpkg-deb", "-x", the_package(), root], check=True)
    subprocess.run(["dpkg-deb", "-e", the_package(), os.path.join(root, "DEBIAN")], check=True)


def unit_path(root, name):
    for directory in UNIT_DIRS:
        path = os.path.join(root, directory, name)
        if os.path.isfile(path):
            return path
    raise AssertionError("the package has no %s in %s" % (name, " or ".join(UNIT_DIRS)))


def read_unit(path):
    """The unit's settings: {section: {key: [values in order]}}."""
    unit = {}
    section = None
    with open(path) as source:
        for line in source:
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                section = unit.setdefault(line.strip("[]"), {})
                continue
            key, _, value = line.partition("=")
            section.setdefault(key.strip(), []).append(value.strip())
    return unit


class Units(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="cfgsnap-units-")
        extract(cls.root)
        cls.service = unit_path(cls.root, UNITS[0])
        cls.timer = unit_path(cls.root, UNITS[1])
        # systemd-analyze verify loads the units' dependencies
        # (sysinit.target and the rest) from the same root: the host's
        # units go beside the package's, which they must not replace.
        unit_dir = os.path.dirname(cls.service)
        for host_dir in ("/lib/systemd/system", "/usr/lib/systemd/system"):
            if not os.path.isdir(host_dir):
                continue
            for name in os.listdir(host_dir):
                target = os.path.join(unit_dir, name)
                if not os.path.lexists(target):
                    source = os.path.join(host_dir, name)
                    if os.path.islink(source):
                        os.symlink(os.readlink(source), target)
                    elif os.path.isdir(source):
                        shutil.copytree(source, target, symlinks=True)
                    else:
                        shutil.copy2(source, target)
        cls.env = dict(os.environ, MANPATH=os.path.join(cls.root, "usr", "share", "man"),
                       SYSTEMD_LOG_COLOR="0", SYSTEMD_PAGER="")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def verify(self, *paths):
        return subprocess.run(["systemd-analyze", "verify", "--root=" + self.root] + list(paths),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env,
                              check=False)

    def test_verify_reports_nothing(self):
        completed = self.verify(self.service, self.timer)
        output = completed.stdout.decode(errors="replace")
        print("systemd-analyze verify: %s" % (output or "(nothing)"))
        self.assertEqual(output, "")
        self.assertEqual(completed.returncode, 0)

    def test_verify_finds_a_planted_fault(self):
        # The same check on a copy with a misspelt key, a program that is not
        # there and a manual page that does not exist: each must be reported,
        # or an empty report above proves nothing.
        unit_dir = os.path.dirname(self.service)
        with open(self.service) as source:
            text = source.read()
        faults = [("ProtectSystem=strict", "ProtectSytem=strict", "ProtectSytem"),
                  ("/usr/bin/cfgsnap-fleet ", "/usr/bin/cfgsnap-flet ", "cfgsnap-flet"),
                  ("man:cfgsnap-fleet(1)", "man:cfgsnap-fleet(7)", "man cfgsnap-fleet(7)")]
        for original, planted, reported in faults:
            with self.subTest(planted=planted):
                self.assertIn(original, text)
                copy = os.path.join(unit_dir, "cfgsnap-fleet-planted.service")
                with open(copy, "w") as out:
                    out.write(text.replace(original, planted))
                try:
                    output = self.verify(copy).stdout.decode(errors="replace")
                finally:
                    os.remove(copy)
                self.assertIn(reported, output)

    def test_security_exposure_is_at_most_two(self):
        completed = subprocess.run(
            ["systemd-analyze", "security", "--offline=true", "--no-pager",
             "--root=" + self.root, self.service],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env, check=False)
        output = completed.stdout.decode(errors="replace")
        match = re.search(r"Overall exposure level for cfgsnap-fleet\.service: (\d+\.\d+)", output)
        self.assertIsNotNone(match, output)
        print("systemd-analyze security: exposure %s" % match.group(1))
        self.assertLessEqual(float(match.group(1)), MAX_EXPOSURE, output)

    def test_service_settings(self):
        service = read_unit(self.service)["Service"]
        self.assertEqual(service["Type"], ["oneshot"])
        self.assertEqual(service["User"], ["cfgsnap"])
        self.assertEqual(service["StateDirectory"], ["cfgsnap"])
        self.assertEqual(service["AmbientCapabilities"], ["CAP_NET_BIND_SERVICE"])
        self.assertEqual(service["CapabilityBoundingSet"], ["CAP_NET_BIND_SERVICE"])
        self.assertEqual(service["RestrictAddressFamilies"], ["AF_INET AF_INET6 AF_UNIX"])
        self.assertIn("@system-service", service["SystemCallFilter"])
        for key, value in (("ProtectSystem", "strict"), ("ProtectHome", "yes"),
                           ("PrivateTmp", "yes"), ("NoNewPrivileges", "yes")):
            self.assertEqual(service[key], [value], key)
        # The 300 s polling bound and one 30 s time-out after SIGTERM.
        self.assertGreaterEqual(int(service["TimeoutStopSec"][0]), 330)
        # A oneshot service waits for ever unless told: a run that hangs
        # would keep every later night's run from starting.
        self.assertNotIn(service.get("TimeoutStartSec", ["infinity"])[0], ("infinity", "0"))
        # Every file the shipped configuration names for writing lies where
        # the service may write: its state directory or a ReadWritePaths.
        writable = ["/var/lib/cfgsnap/"] + [
            path.lstrip("-").rstrip("/") + "/"
            for entry in service.get("ReadWritePaths", []) for path in entry.split()]
        with open(os.path.join(self.root, "etc/cfgsnap/fleet.toml")) as config:
            written = re.findall(r'^#?(?:receive|raw|log|json|html|metrics) = "([^"]+)"',
                                 config.read(), re.MULTILINE)
        self.assertGreaterEqual(len(written), 6, written)
        for path in written:
            self.assertTrue(any(path.startswith(place) for place in writable),
                            "%s is read-only to the service" % path)
        command = shlex.split(service["ExecStart"][0])
        self.assertEqual(command[:3], ["/usr/bin/cfgsnap-fleet", "--config",
                                       "/etc/cfgsnap/fleet.toml"])
        self.assertTrue(os.access(os.path.join(self.root, command[0].lstrip("/")), os.X_OK))
        self.assertTrue(os.path.isfile(os.path.join(self.root, command[2].lstrip("/"))))

    def test_timer_is_daily_randomized_persistent_and_not_enabled(self):
        timer = read_unit(self.timer)
        self.assertEqual(timer["Timer"]["OnCalendar"], ["daily"])
        self.assertGreater(len(timer["Timer"]["RandomizedDelaySec"][0]), 0)
        self.assertEqual(timer["Timer"]["Persistent"], ["true"])
        self.assertEqual(timer["Install"]["WantedBy"], ["timers.target"])
        # Enabled on installation it would be by a link in the package or a
        # call in a maintainer script; there is neither. (The root also
        # holds the host's units, .wants directories among them.)
        for directory, directories, names in os.walk(self.root):
            for name in directories + names:
                self.assertFalse(name.endswith(".wants") and name.startswith("cfgsnap"),
                                 os.path.join(directory, name))
                if os.path.basename(directory).endswith(".wants"):
                    self.assertFalse(name.startswith("cfgsnap"), os.path.join(directory, name))
        for script in ("preinst", "postinst", "prerm", "postrm"):
            path = os.path.join(self.root, "DEBIAN", script)
            if os.path.exists(path):
                with open(path) as source:
                    text = source.read()
                self.assertNotRegex(text, r"\benable\b", script)


class Service(unittest.TestCase):
    """The unit's command line, run as the unit runs it."""

    def setUp(self):
        # Reachable by the user cfgsnap, as /etc/cfgsnap and /usr/bin are.
        self.workdir = tempfile.mkdtemp(prefix="cfgsnap-service-")
        os.chmod(self.workdir, 0o755)
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)
        self.root = os.path.join(self.workdir, "root")
        os.makedirs(self.root)
        extract(self.root)
        os.chmod(self.root, 0o755)
        self.unit = read_unit(unit_path(self.root, UNITS[0]))["Service"]
        self.user = self.service_user()
        # The state directory, as StateDirectory= and StateDirectoryMode=
        # make it.
        self.state = os.path.join(self.workdir, "state")
        os.makedirs(self.state)
        os.chown(self.state, self.user.pw_uid, self.user.pw_gid)
        os.chmod(self.state, int(self.unit.get("StateDirectoryMode", ["0755"])[0], 8))

        self.peers = stand_in_peers.StandInPeers(self.workdir)
        # The fleet is the TFTP server: the stand-in switch alone.
        self.peers.start = lambda: (os.makedirs(self.peers.log_dir, exist_ok=True),
                                    self.peers.start_snmpd())
        self.peers.start()
        self.addCleanup(self.peers.stop)
        with open(self.peers.config, "rb") as source:
            self.sent = source.read()
        self.configure()

    def service_user(self):
        """The unit's user; made by the package's own postinst if missing."""
        name = self.unit["User"][0]
        try:
            return pwd.getpwnam(name)
        except KeyError:
            pass
        postinst = os.path.join(self.root, "DEBIAN", "postinst")
        completed = subprocess.run([postinst, "configure", ""], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, check=False)
        self.assertEqual(completed.returncode, 0, completed.stdout.decode(errors="replace"))
        print("made the user %s with the package's postinst" % name)
        user = pwd.getpwnam(name)
        self.assertLess(user.pw_uid, 1000, "not a system user")
        return user

    def configure(self):
        """The shipped fleet.toml and inventory, completed as an operator
        would: the settings added below the commented-out ones."""
        etc = os.path.join(self.root, "etc", "cfgsnap")
        with open(os.path.join(etc, "inventory"), "a") as out:
            out.write("%s %s sw1.cfg\n" % (stand_in_peers.LOOPBACK, stand_in_peers.RW_COMMUNITY))
        # As postinst leaves it: the communities for the service alone.
        os.chown(os.path.join(etc, "inventory"), self.user.pw_uid, self.user.pw_gid)
        os.chmod(os.path.join(etc, "inventory"), 0o600)
        self.received = os.path.join(self.state, "configs")
        self.report = os.path.join(self.state, "report.json")
        with open(os.path.join(etc, "fleet.toml"), "a") as out:
            out.write('\ninventory = "inventory"\nreceive = "%s"\nlisten = "%s"\ngit = true\n'
                      'json = "%s"\n' % (self.received, stand_in_peers.LOOPBACK, self.report))

    def command(self):
        """ExecStart, its paths moved into the extracted root."""
        words = shlex.split(self.unit["ExecStart"][0])
        return [os.path.join(self.root, word.lstrip("/")) if word.startswith(("/usr/", "/etc/"))
                else word for word in words]

    def environment(self):
        return {"HOME": self.user.pw_dir, "USER": self.user.pw_name,
                "LOGNAME": self.user.pw_name, "SHELL": self.user.pw_shell,
                "PATH": SYSTEMD_PATH, "STATE_DIRECTORY": self.state}

    def run_directly(self, capabilities):
        """The command as the unit runs it, with `capabilities` (setpriv's
        form, "net_bind_service") as its only ones."""
        setpriv = ["setpriv", "--reuid", str(self.user.pw_uid), "--regid", str(self.user.pw_gid),
                   "--init-groups", "--inh-caps", "-all" + capabilities,
                   "--ambient-caps", "-all" + capabilities, "--bounding-set", "-all" + capabilities]
        if self.unit.get("NoNewPrivileges") == ["yes"]:
            setpriv.append("--no-new-privs")
        umask = int(self.unit.get("UMask", ["0022"])[0], 8)
        return subprocess.run(setpriv + ["--"] + self.command(), env=self.environment(),
                              cwd=self.state, preexec_fn=lambda: os.umask(umask),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=RUN_LIMIT_SECONDS, check=False)

    def capabilities(self):
        names = self.unit["AmbientCapabilities"][0].split()
        return "".join(",+" + name.lower().removeprefix("cap_") for name in names)

    def git(self, *args):
        return subprocess.run(["git", "-c", "safe.directory=*", "-C", self.received] + list(args),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              check=True).stdout

    def test_the_units_command_saves_the_switch_as_the_service_user(self):
        # Through systemd-run the transient service would run in the host's
        # network namespace, not in this test's, where the stand-in switch
        # is: so the unit's command line runs directly, as systemd would run
        # it, wherever this test runs.
        print("ran the unit's ExecStart directly as user %s with only %s and the environment "
              "systemd gives (systemd %s PID 1)"
              % (self.user.pw_name, self.unit["AmbientCapabilities"][0],
                 "is" if os.path.isdir("/run/systemd/system") else "is not"))
        # First without the capability: port 69 is refused, so it is the
        # capability, not some other right, that lets the run bind it.
        refused = self.run_directly("")
        self.assertEqual(refused.returncode, 2, refused.stderr)
        self.assertIn(b"cannot receive into", refused.stderr)
        self.assertIn(b"port 69", refused.stderr)
        run = self.run_directly(self.capabilities())
        output = run.stdout.decode("latin-1") + run.stderr.decode("latin-1")
        self.assertEqual(run.returncode, 0, output)
        self.assertEqual(run.stderr, b"")
        self.assertRegex(run.stdout.decode("latin-1"),
                         r"Switch 127\.0\.0\.1 Config saved to TFTP server 127\.0\.0\.1 as sw1\.cfg")
        saved = os.path.join(self.received, "sw1.cfg")
        with open(saved, "rb") as source:
            self.assertEqual(source.read(), self.sent)
        # Made by the service's user, readable by it alone (UMask=0077).
        status = os.stat(saved)
        self.assertEqual(status.st_uid, self.user.pw_uid)
        self.assertEqual(status.st_mode & 0o077, 0)
        self.assertEqual(self.git("rev-list", "--count", "HEAD"), b"1\n")
        self.assertEqual(self.git("show", "HEAD:sw1.cfg"), self.sent)
        self.assertTrue(os.path.isfile(self.report))


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=("units", "service"))
    parser.add_argument("--package-dir", required=True)
    parser.add_argument("--source-dir", default=os.path.join(HERE, "..", ".."))
    ARGS, _ = parser.parse_known_args()
    ARGS.package_dir = os.path.abspath(ARGS.package_dir)

    needed = {"units": ["dpkg-deb", "systemd-analyze", "man"],
              "service": ["dpkg-deb", "setpriv", "adduser", "git"]}[ARGS.mode]
    missing = [tool + " is not installed" for tool in needed if shutil.which(tool) is None]
    if ARGS.mode == "service":
        problem = stand_in_peers.missing_requirements()
        if problem:
            missing.append(problem)
    if missing:
        return cannot_run("; ".join(missing) + " (tools/run-tests installs the tools)")

    if ARGS.mode == "service":
        stand_in_peers.enter_private_namespace()
    tests = Units if ARGS.mode == "units" else Service
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(tests)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
