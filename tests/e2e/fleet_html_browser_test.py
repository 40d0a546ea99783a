#!/usr/bin/python3
"""The fleet's HTML page in a real browser: three stand-in switches (snmpd
with the TFTP group handler, uploading to the fleet's own receiver), two
runs with --receive --git --html and one switch's configuration changed in
between, then headless Chromium loads the page, runs its script, and the
test reads the rendered DOM: the counts, every switch's row, the changed
switch's diff, and the rows in the order a sort given in the address asks
for, ascending and descending. A screenshot of the page is taken and kept
beside the test's log.

Usage: fleet_html_browser_test.py --fleet PATH [unittest arguments]
Exits 77 (skipped) when not root or the peers or Chromium are not
installed, except under CI=true, where that is a failure.
"""

import argparse
import html.parser
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers"))
import stand_in_peers  # noqa: E402

FLEET = None
RUN_LIMIT_SECONDS = 60
BROWSER_LIMIT_SECONDS = 60


def chromium():
    for name in ("chromium", "chromium-browser"):
        if shutil.which(name):
            return shutil.which(name)
    return None


class SwitchOnly(stand_in_peers.StandInPeers):
    """The stand-in switches alone: the fleet itself is the TFTP server."""

    def start(self):
        os.makedirs(self.log_dir, exist_ok=True)
        self.start_snmpd()


class Dom(html.parser.HTMLParser):
    """The parts of the rendered page the test reads: the rows of the
    switch table (cells' texts), the counts, and the diff lines by class."""

    def __init__(self):
        super().__init__()
        self.rows = []
        self.counts = {}
        self.diff_lines = []
        self._cell = None
        self._row = None
        self._count = None
        self._line = None
        self._in_body = False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        classes = (attrs.get("class") or "").split()
        if tag == "tbody":
            self._in_body = True
        elif tag == "tr" and self._in_body:
            self._row = {"cells": [], "hidden": "hidden" in attrs}
        elif tag == "td" and self._row is not None:
            self._cell = ""
        elif tag == "span" and "count" in classes:
            self._count = [attrs.get("data-outcome"), ""]
        elif tag == "span" and classes and classes[0] in ("add", "del", "hunk", "ctx"):
            self._line = [classes[0], ""]

    def handle_endtag(self, tag):
        if tag == "tbody":
            self._in_body = False
        elif tag == "td" and self._cell is not None:
            self._row["cells"].append(self._cell)
            self._cell = None
        elif tag == "tr" and self._row is not None:
            self.rows.append(self._row)
            self._row = None
        elif tag == "span" and self._line is not None:
            self.diff_lines.append(tuple(self._line))
            self._line = None
        elif tag == "span" and self._count is not None:
            self.counts[self._count[0]] = self._count[1]
            self._count = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data
        if self._line is not None:
            self._line[1] += data
        if self._count is not None and not self._count[1]:
            self._count[1] = data


def show_logs(log_dir):
    for name in sorted(os.listdir(log_dir)):
        with open(os.path.join(log_dir, name), errors="replace") as log:
            print("--- %s\n%s" % (name, log.read()))


class HtmlReportInBrowser(unittest.TestCase):
    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="cfgsnap-fleet-html-")
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)
        self.peers = SwitchOnly(self.workdir, switches=3, upload_seconds=0.3)
        self.peers.start()
        self.addCleanup(self.peers.stop)
        self.addCleanup(show_logs, self.peers.log_dir)
        self.received = os.path.join(self.workdir, "configs")
        self.page = os.path.join(self.workdir, "report.html")
        self.inventory = os.path.join(self.workdir, "switches.txt")
        with open(self.inventory, "w") as out:
            for switch in self.peers.switches:
                out.write("%s %s sw%d.cfg\n" % (switch.agent, stand_in_peers.RW_COMMUNITY,
                                                switch.number))
        os.chmod(self.inventory, 0o600)

    def fleet(self):
        report = os.path.join(self.workdir, "report.json")
        run = subprocess.run(
            [FLEET, "--receive", self.received, "--listen", stand_in_peers.LOOPBACK, "--git",
             "--html", self.page, "--json", report, "--quiet", self.inventory],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_LIMIT_SECONDS,
            check=False)
        self.assertEqual(run.returncode, 0, (run.stdout + run.stderr).decode("latin-1"))
        with open(report) as source:
            return json.load(source)

    def browse(self, fragment, *extra):
        profile = tempfile.mkdtemp(prefix="chromium-", dir=self.workdir)
        run = subprocess.run(
            [chromium(), "--headless=new", "--no-sandbox", "--disable-gpu",
             "--user-data-dir=" + profile, "--virtual-time-budget=3000"] + list(extra) +
            ["file://" + self.page + fragment],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=BROWSER_LIMIT_SECONDS,
            check=False)
        self.assertEqual(run.returncode, 0, run.stderr.decode("latin-1")[-2000:])
        return run.stdout.decode("utf-8")

    def rendered(self, fragment=""):
        dom_text = self.browse(fragment, "--dump-dom")
        # The page's script marks the body once it has sorted and filtered.
        self.assertIn('data-ready="1"', dom_text)
        dom = Dom()
        dom.feed(dom_text)
        return dom

    def test_counts_rows_diff_and_sorting_render_in_chromium(self):
        self.fleet()
        changed = self.peers.switches[1]
        with open(changed.config, "ab") as config:
            config.write(b"interface vlan 42\n description added between runs\n")
        report = self.fleet()
        self.assertEqual([entry["changed"] for entry in report["switches"]],
                         [False, True, False])
        self.assertEqual(os.stat(self.page).st_mode & 0o777, 0o600)

        dom = self.rendered()
        self.assertEqual(dom.counts.get("saved"), "3")
        self.assertEqual([row["cells"][0] for row in dom.rows],
                         [switch.agent for switch in self.peers.switches])
        self.assertTrue(all(row["cells"][2] == "saved" for row in dom.rows))
        self.assertEqual([row["cells"][7] for row in dom.rows], ["no", "yes", "no"])
        self.assertIn(("add", "+interface vlan 42"), dom.diff_lines)
        self.assertIn(("add", "+ description added between runs"), dom.diff_lines)
        self.assertTrue(any(kind == "hunk" for kind, _ in dom.diff_lines))

        # Sizes differ per switch (each names its own number); the changed
        # one grew. Sorting by size orders the rows by the numbers shown.
        sizes = {row["cells"][0]: int(row["cells"][5]) for row in dom.rows}
        ascending = [row["cells"][0] for row in self.rendered("#sort=size").rows]
        descending = [row["cells"][0] for row in self.rendered("#sort=size:desc").rows]
        self.assertEqual(ascending, sorted(sizes, key=lambda agent: (sizes[agent], agent)))
        self.assertEqual(descending[0], changed.agent)
        self.assertEqual([sizes[agent] for agent in descending],
                         sorted(sizes.values(), reverse=True))

        # The filter hides the rows that do not match.
        filtered = self.rendered("#filter=" + changed.agent)
        self.assertEqual([row["hidden"] for row in filtered.rows],
                         [switch is not changed for switch in self.peers.switches])

        shot = os.path.join(self.peers.log_dir, "report.png")
        self.browse("", "--screenshot=" + shot, "--window-size=1280,900")
        with open(shot, "rb") as image:
            self.assertEqual(image.read(8), b"\x89PNG\r\n\x1a\n")
        print("screenshot of the page: %d octets" % os.path.getsize(shot))
        # The scratch directory goes with the test; a copy may be kept.
        keep = os.environ.get("CFGSNAP_SCREENSHOT_DIR")
        if keep:
            shutil.copy(shot, os.path.join(keep, "fleet-report.png"))


def main():
    global FLEET
    parser = argparse.ArgumentParser()
    parser.add_argument("--fleet", required=True, help="path to the cfgsnap-fleet binary")
    args, rest = parser.parse_known_args()
    FLEET = os.path.abspath(args.fleet)
    problem = stand_in_peers.missing_requirements()
    if not problem and shutil.which("git") is None:
        problem = "not installed: git"
    if not problem and chromium() is None:
        problem = "not installed: chromium"
    stand_in_peers.run_unittests_in_namespace(
        "the HTML page of the fleet in headless Chromium", problem, [sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
