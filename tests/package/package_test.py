#!/usr/bin/python3
"""Tests of the Debian package as it ships: built by CPack from the build
tree, read with dpkg-deb, extracted into a temporary root (never installed
into the system), and its own usr/bin/cfgsnap run against the scripted fake
agent.

Usage: package_test.py --build-dir DIR --package-dir DIR MODE [options]

  build     runs `cpack -G DEB` for the build tree into --package-dir
  contents  the package's fields (dpkg-deb -I) and files (dpkg-deb -x):
            every program of --program (hardened) and page of --man-page,
            the gzipped pages and changelog, the copyright file in Debian's
            format; with cfgsnap-fleet, its configuration, inventory and
            units, the conffiles and the maintainer scripts
  e2e       the extracted cfgsnap against cfgsnap_fake_agent (--fake-agent)
            on 127.0.0.1:161 in a private network namespace: success, a
            failure result and a refusal, in both styles, octet for octet,
            and the same as the build tree's cfgsnap (--cfgsnap)
  lintian   lintian on the package: no error, no warning and no
            hardening-no-* finding

Exits 77 (skipped) when a needed tool is missing or, for e2e, when not root,
except under CI=true, where that is a failure.
"""

import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import stand_in_peers  # noqa: E402
from fake_agent_runs import cannot_run, run_with_agent  # noqa: E402

ARGS = None
RUN_LIMIT_SECONDS = 60
WIRE_IMAGES = os.path.join(HERE, "..", "support", "wire_images.h")

STANDARD = ["127.0.0.1", "", "10.0.0.5", "sw1.cfg"]
HEADER = (b"Cfgsnap v1.2\n\n  Copy Config to TFTP server\n\n  Agent:\t127.0.0.1\n"
          b"  Community:\t\n  TFTP server:\t10.0.0.5\n  Filename:\tsw1.cfg\n\n"
          b"  Sending request...")
STAMP = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
LOG_PREFIX = b"Switch 127.0.0.1 "


def guide_names():
    """The guides in the source's doc/, which ship beside the README."""
    return sorted(name for name in os.listdir(os.path.join(ARGS.source_dir, "doc"))
                  if name.endswith(".md"))


def package_in(directory):
    """The one cfgsnap_VERSION_ARCH.deb in `directory`."""
    found = sorted(name for name in os.listdir(directory)
                   if re.fullmatch(r"cfgsnap_[^_]+_[^_]+\.deb", name))
    if len(found) != 1:
        raise RuntimeError("expected one cfgsnap_*.deb in %s, found %s" % (directory, found))
    return os.path.join(directory, found[0])


def the_package():
    return package_in(ARGS.package_dir)


def extract(package, root):
    subprocess.run(["dpkg-deb", "-x", package, root], check=True)


def wire_image(name):
    """A wire image of tests/support/wire_images.h, as octets."""
    with open(WIRE_IMAGES) as header:
        text = header.read()
    match = re.search(r"%s =\s*((?:\"[0-9A-F ]*\"\s*)+);" % name, text)
    return bytes.fromhex("".join(re.findall(r"\"([0-9A-F ]*)\"", match.group(1))))


def build():
    """cpack -G DEB into a fresh package directory."""
    shutil.rmtree(ARGS.package_dir, ignore_errors=True)
    os.makedirs(ARGS.package_dir)
    completed = subprocess.run(
        ["cpack", "-G", "DEB", "-B", ARGS.package_dir,
         "--config", os.path.join(ARGS.build_dir, "CPackConfig.cmake")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    print(completed.stdout.decode(errors="replace"))
    if completed.returncode != 0:
        return 1
    print("built %s, %d octets" % (the_package(), os.path.getsize(the_package())))
    return 0


class Contents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.package = the_package()
        cls.root = tempfile.mkdtemp(prefix="cfgsnap-deb-")
        extract(cls.package, cls.root)
        info = subprocess.run(["dpkg-deb", "-f", cls.package], stdout=subprocess.PIPE,
                              check=True).stdout.decode()
        cls.fields = {}
        for match in re.finditer(r"^([A-Za-z-]+): ?(.*(?:\n .*)*)", info, re.M):
            cls.fields[match.group(1)] = match.group(2)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.root, "usr", *parts)

    def test_fields(self):
        fields = self.fields
        self.assertEqual(fields["Package"], "cfgsnap")
        self.assertEqual(fields["Version"], ARGS.version)
        architecture = subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE,
                                      check=True).stdout.decode().strip()
        self.assertEqual(fields["Architecture"], architecture)
        self.assertEqual(os.path.basename(self.package),
                         "cfgsnap_%s_%s.deb" % (ARGS.version, architecture))
        self.assertEqual(fields["Section"], "net")
        self.assertEqual(fields["Priority"], "optional")
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
        # dpkg-shlibdeps found the C and C++ runtimes the program links.
        self.assertRegex(fields["Depends"], r"(^|, )libc6 \(>= [0-9.]+\)")
        self.assertRegex(fields["Depends"], r"(^|, )libstdc\+\+6 \(>= [0-9.]+\)")
        synopsis, _, extended = fields["Description"].partition("\n")
        self.assertTrue(synopsis and len(synopsis) <= 80, synopsis)
        self.assertIn("SNMP", extended)
        self.assertIn("TFTP", extended)
        self.assertGreaterEqual(len(extended.split()), 40, "the extended description is short")
        for program in ARGS.program:
            self.assertRegex(extended, r"(^|\s)%s\s" % re.escape(program),
                             "the description does not cover " + program)
        self.assertGreater(int(fields["Installed-Size"]), 0)

    def test_programs_are_stripped_executables(self):
        for program in ARGS.program:
            with self.subTest(program=program):
                path = self.path("bin", program)
                self.assertTrue(os.access(path, os.X_OK), path)
                kind = subprocess.run(["file", "-b", path], stdout=subprocess.PIPE,
                                      check=True).stdout.decode()
                self.assertIn("ELF", kind)
                self.assertIn(", stripped", kind)

    def test_programs_are_hardened(self):
        # What dpkg-buildflags' hardening gives (lintian's hardening-no-*):
        # full RELRO (BIND_NOW), position-independent, the stack protector
        # and fortified functions.
        for program in ARGS.program:
            with self.subTest(program=program):
                path = self.path("bin", program)
                headers = subprocess.run(["readelf", "-W", "-l", "-d", path],
                                         stdout=subprocess.PIPE, check=True).stdout.decode()
                self.assertIn("GNU_RELRO", headers)
                self.assertRegex(headers, r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b")
                self.assertRegex(headers, r"\(FLAGS_1\)\s+Flags:.*\bPIE\b")
                symbols = subprocess.run(["readelf", "-W", "--dyn-syms", path],
                                         stdout=subprocess.PIPE, check=True).stdout.decode()
                self.assertIn("__stack_chk_fail", symbols)
                self.assertRegex(symbols, r"__\w+_chk\b(?<!__stack_chk)")

    def test_manual_pages_are_gzipped_and_format(self):
        for page in ARGS.man_page:
            with self.subTest(page=page):
                path = self.path("share", "man", "man1", page + ".gz")
                with open(os.path.join(ARGS.source_dir, "doc", page), "rb") as source:
                    with gzip.open(path) as shipped:
                        self.assertEqual(shipped.read(), source.read())
                with open(path, "rb") as raw:
                    header = raw.read(10)
                self.assertEqual(header[:2], b"\x1f\x8b")
                self.assertEqual(header[4:8], b"\0\0\0\0", "gzip with a time stamp")
                self.assertFalse(os.path.exists(path[:-3]), "an uncompressed copy too")
                shown = subprocess.run(["man", "-l", path], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, env=dict(os.environ, MANWIDTH="80"),
                                       check=True)
                self.assertEqual(shown.stderr, b"")
                self.assertIn(b"EXIT STATUS", shown.stdout)

    def test_documents(self):
        doc = self.path("share", "doc", "cfgsnap")
        files = [name for name in os.listdir(doc) if os.path.isfile(os.path.join(doc, name))]
        self.assertEqual(sorted(files), ["README.md", "changelog.gz", "copyright"])
        # The guides the README links to, where its links find them.
        self.assertEqual(sorted(os.listdir(os.path.join(doc, "doc"))), guide_names())
        with open(os.path.join(doc, "copyright")) as copyright_file:
            copyright_text = copyright_file.read()
        self.assertTrue(copyright_text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertRegex(copyright_text, r"\nFiles: \*\nCopyright: .+\nLicense: (\S+)\n")
        license_name = re.search(r"\nFiles: \*\n.*?\nLicense: (\S+)\n", copyright_text,
                                 re.S).group(1)
        self.assertIn("\nLicense: %s\n " % license_name, copyright_text,
                      "the license's text is not in the file")
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as changelog:
            first = changelog.readline()
        self.assertRegex(first, r"^cfgsnap \(%s\) " % re.escape(ARGS.version),
                         "the changelog's last entry is not this version")

    def test_nothing_else(self):
        files = []
        for directory, _, names in os.walk(self.root):
            files += [os.path.relpath(os.path.join(directory, name), self.root) for name in names]
        expected = (["usr/bin/" + program for program in ARGS.program]
                    + ["usr/share/man/man1/%s.gz" % page for page in ARGS.man_page]
                    + ["usr/share/doc/cfgsnap/" + name
                       for name in ("README.md", "changelog.gz", "copyright")]
                    + ["usr/share/doc/cfgsnap/doc/" + name for name in guide_names()])
        if "cfgsnap-fleet" in ARGS.program:
            units = [name for name in files if "/systemd/system/" in name]
            self.assertEqual(sorted(os.path.basename(name) for name in units),
                             ["cfgsnap-fleet.service", "cfgsnap-fleet.timer"])
            expected += units + ["etc/cfgsnap/fleet.toml", "etc/cfgsnap/inventory"]
            expected.append("usr/share/doc/cfgsnap/examples/mask-rules.toml")
        self.assertEqual(sorted(files), sorted(expected))

    def test_the_service_files(self):
        if "cfgsnap-fleet" not in ARGS.program:
            self.skipTest("no cfgsnap-fleet in this build")
        control = tempfile.mkdtemp(prefix="cfgsnap-deb-control-")
        self.addCleanup(shutil.rmtree, control, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-e", self.package, control], check=True)
        with open(os.path.join(control, "conffiles")) as conffiles:
            self.assertEqual(sorted(conffiles.read().split()),
                             ["/etc/cfgsnap/fleet.toml", "/etc/cfgsnap/inventory"])
        for script in ("postinst", "postrm"):
            path = os.path.join(control, script)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o755, script)
            subprocess.run(["sh", "-n", path], check=True)
        with open(os.path.join(control, "postinst")) as postinst:
            self.assertRegex(postinst.read(), r"adduser --system\b.* cfgsnap\n")
        self.assertRegex(self.fields["Depends"], r"(^|, )adduser(,|$)")
        # The shipped configuration sets nothing: every option is there,
        # commented out and explained, and the file is TOML that the shipped
        # program takes (it stops only for what the file leaves unset).
        toml_path = os.path.join(self.root, "etc", "cfgsnap", "fleet.toml")
        with open(toml_path) as source:
            text = source.read()
        self.assertNotRegex(text, r"(?m)^[^#\s]")
        help_text = subprocess.run([self.path("bin", "cfgsnap-fleet"), "--help"],
                                   stdout=subprocess.PIPE, check=True).stdout.decode()
        options = set(re.findall(r"(?m)^  --([a-z][a-z0-9-]*)", help_text)) - {"help", "config"}
        self.assertIn("tftp-server", options)
        for option in options:
            self.assertRegex(text, r"(?m)^#%s = " % re.escape(option), option)
        completed = subprocess.run([self.path("bin", "cfgsnap-fleet"), "--config", toml_path],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        self.assertEqual(completed.returncode, 2)
        self.assertEqual(completed.stderr, b"INVENTORY is required\nRun with --help for more "
                                           b"information.\n")


class ExtractedProgram(unittest.TestCase):
    """The package's usr/bin/cfgsnap, case by case beside the build tree's."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="cfgsnap-deb-root-")
        extract(the_package(), cls.root)
        cls.shipped = os.path.join(cls.root, "usr", "bin", "cfgsnap")
        cls.set_request = wire_image("kSetRequestImage")
        cls.poll = wire_image("kPollImage")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def run_with_agent(self, program, script, words):
        return run_with_agent(ARGS.fake_agent, self.root, script, ["cfgsnap"] + words,
                              RUN_LIMIT_SECONDS, executable=program)

    def check(self, script, words, expected_status, polls, expected_out):
        """Runs both programs; the shipped one must print `expected_out`
        (after the time stamp in log style), exit with `expected_status`,
        send the SetRequest and `polls` polls, and match the build tree's."""
        shipped = self.run_with_agent(self.shipped, script, words)
        built = self.run_with_agent(ARGS.cfgsnap, script, words)
        for run in (shipped, built):
            if words[-1] == "-l":
                stamp = STAMP.match(run.out)
                self.assertIsNotNone(stamp, run.out)
                earliest = time.strftime("%Y/%m/%d %H:%M:%S ", time.localtime(int(run.started)))
                latest = time.strftime("%Y/%m/%d %H:%M:%S ", time.localtime(run.finished))
                self.assertGreaterEqual(stamp.group(0).decode(), earliest)
                self.assertLessEqual(stamp.group(0).decode(), latest)
                run.out = run.out[stamp.end():]
        self.assertEqual(shipped.out, expected_out)
        self.assertEqual(shipped.err, b"")
        self.assertEqual(shipped.status, expected_status)
        self.assertEqual([octets for _, octets in shipped.datagrams],
                         [self.set_request] + [self.poll] * polls)
        self.assertEqual(len({port for port, _ in shipped.datagrams}), polls + 1,
                         "a poll reused a local port")
        self.assertEqual((built.out, built.err, built.status),
                         (shipped.out, shipped.err, shipped.status))
        self.assertEqual([octets for _, octets in built.datagrams],
                         [octets for _, octets in shipped.datagrams])

    def test_success(self):
        self.check(["ok", "1", "2"], STANDARD, 0, 2,
                   HEADER + b"..Configuration saved successfully\n")

    def test_success_log_style(self):
        self.check(["ok", "1", "2"], STANDARD + ["-l"], 0, 2,
                   LOG_PREFIX + b"Config saved to TFTP server 10.0.0.5 as sw1.cfg\n")

    def test_failure_result(self):
        self.check(["ok", "13"], STANDARD, 1, 1, HEADER + b".File not found\n")

    def test_failure_result_log_style(self):
        self.check(["ok", "13"], STANDARD + ["-l"], 1, 1,
                   LOG_PREFIX + b"attempt to save config to TFTP server 10.0.0.5 as sw1.cfg: "
                   b"File not found\n")

    def test_refusal(self):
        self.check(["ok:err=2"], STANDARD, 1, 0,
                   HEADER + b"ERROR: Community string or SNMP error\n")

    def test_refusal_log_style(self):
        self.check(["ok:err=2"], STANDARD + ["-l"], 1, 0, LOG_PREFIX + b"community string error\n")


def lintian():
    package = the_package()
    completed = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info",
                                package],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    output = completed.stdout.decode(errors="replace")
    # lintian warns on its own that root runs it; that is no finding.
    findings = [line for line in output.splitlines()
                if line and not line.startswith("running with root privileges")]
    print("lintian %s:" % os.path.basename(package))
    print("\n".join(findings) or "(nothing)")
    errors = [line for line in findings
              if line.startswith(("E:", "W:")) or re.search(r"\bhardening-no-", line)]
    if completed.returncode != 0 or errors:
        print("FAILED: lintian reports errors or warnings")
        return 1
    return 0


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=("build", "contents", "e2e", "lintian"))
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--package-dir", required=True)
    parser.add_argument("--source-dir", default=os.path.join(HERE, "..", ".."))
    parser.add_argument("--version")
    parser.add_argument("--program", action="append", default=[])
    parser.add_argument("--man-page", action="append", default=[])
    parser.add_argument("--cfgsnap")
    parser.add_argument("--fake-agent")
    ARGS, rest = parser.parse_known_args()
    for name in ("build_dir", "package_dir", "source_dir", "cfgsnap", "fake_agent"):
        if getattr(ARGS, name):
            setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))

    needed = {"build": ["cpack", "dpkg-deb", "dpkg-shlibdeps", "gzip"],
              "contents": ["dpkg-deb", "dpkg", "file", "man", "readelf"],
              "e2e": ["dpkg-deb", "unshare", "ip"],
              "lintian": ["lintian"]}[ARGS.mode]
    missing = [tool + " is not installed" for tool in needed if shutil.which(tool) is None]
    if ARGS.mode == "e2e" and os.geteuid() != 0:
        missing.append("not root (a private network namespace needs root)")
    if missing:
        return cannot_run("; ".join(missing) + " (tools/run-tests installs the tools)")

    if ARGS.mode == "build":
        return build()
    if ARGS.mode == "lintian":
        return lintian()
    if ARGS.mode == "e2e":
        stand_in_peers.enter_private_namespace()
    tests = Contents if ARGS.mode == "contents" else ExtractedProgram
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(tests)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
