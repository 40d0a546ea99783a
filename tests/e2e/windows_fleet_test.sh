#!/usr/bin/env bash
# windows_fleet_test.sh: cfgsnap-fleet.exe under Wine against the Linux
# simulated fleet, beside the Linux cfgsnap-fleet on the same switches.
#
#   tests/e2e/windows_fleet_test.sh EXE LINUX_FLEET SIM_FLEET
#
# The switches (on 127.1.200.x, a port the system chooses) save, fail with
# result 13 and 20, refuse, stay silent, answer from another switch's
# address, and one agent does not resolve; through profiles (SNMPv2c),
# switches with the config-copy table alone save with copy-table and fail
# with fail cause 8, and one with the TFTP group alone saves with auto. Both builds must exit with the
# same code, print the same log lines (after each line's stamp, in any
# order, the Windows ones with CR LF) and the same summary (but for the wall
# time), and report the same outcomes in JSON. The Windows build, which has
# no SNMPv3, says so in --help and refuses a v3 profile. Needs Wine with a prefix in
# WINEPREFIX; sends only to 127.1.200.x.
set -euo pipefail

exe=$1
linux=$2
sim=$3
dir=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

"$sim" 127.1.200.1=saves 127.1.200.2=fails=13 127.1.200.3=refuses 127.1.200.4=silent \
  127.1.200.5=saves:from=0 127.1.200.6=fails=20 127.1.200.7=saves=1:serves=table \
  127.1.200.8=fails=8:serves=table 127.1.200.9=saves:serves=group > "$dir/sim.out" &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^ready ' "$dir/sim.out" 2>/dev/null && break
  sleep 0.1
done
port=$(awk '/^ready /{print $2}' "$dir/sim.out")
[ -n "$port" ] || { echo "FAILED: the simulated fleet did not start" >&2; exit 1; }

{
  for n in 1 2 3 4 5 6; do echo "127.1.200.$n public"; done
  echo "127.1.200.7 @table"
  echo "127.1.200.8 @table"
  echo "127.1.200.9 @auto"
  echo "255.255.255.255 public"
} > "$dir/inventory"
chmod 600 "$dir/inventory"
(umask 077 && printf '[table]\nsnmp = "2c"\ncommunity = "public"\nmethod = "copy-table"\n\n[auto]\nsnmp = "2c"\ncommunity = "public"\nmethod = "auto"\n' > "$dir/profiles.toml")
# No retries: a retried switch prints one more line per attempt, and the
# count below is of one attempt per switch.
options=(--tftp-server 10.0.0.5 --agent-port "$port" --pause-ms 50 --timeout-ms 1000 --retries 0)

linux_rc=0
"$linux" "${options[@]}" --profiles "$dir/profiles.toml" --json "$dir/linux.json" "$dir/inventory" \
  > "$dir/linux.out" || linux_rc=$?
windows_rc=0
wine "$exe" "${options[@]}" --profiles "Z:$dir/profiles.toml" --json "Z:$dir/windows.json" \
  "Z:$dir/inventory" \
  > "$dir/windows.out" 2> "$dir/windows.err" || windows_rc=$?

status=0
fail() { echo "FAILED: $*" >&2; status=1; }
[ "$linux_rc" -eq 1 ] || fail "Linux exit code $linux_rc, expected 1"
[ "$windows_rc" -eq "$linux_rc" ] || fail "Windows exit code $windows_rc, Linux $linux_rc"
grep -q $'\r$' "$dir/windows.out" || fail "the Windows lines do not end with CR LF"
# Log lines without their stamp, sorted; the summary as printed, but for
# the wall time.
normal() {
  tr -d '\r' < "$1" | grep -E '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Switch ' |
    cut -c21- | sort
  tr -d '\r' < "$1" | grep -vE '^[0-9]{4}/|^Wall time: '
}
normal "$dir/linux.out" > "$dir/linux.norm"
normal "$dir/windows.out" > "$dir/windows.norm"
[ "$(grep -c Switch "$dir/linux.norm")" -eq 10 ] || fail "Linux printed $(grep -c Switch "$dir/linux.norm") log lines, expected 10"
diff -u "$dir/linux.norm" "$dir/windows.norm" || fail "the Windows output differs"
outcomes() {
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print([(s["agent"], s["outcome"], s["result"], s["polls"], s.get("method"), s.get("failCause")) for s in r["switches"]])' "$1"
}
# The profiles' switches, as Linux saw them.
methods=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); print(" ".join("%s:%s:%s" % (s["outcome"], s.get("method"), s.get("failCause")) for s in r["switches"][6:9]))' "$dir/linux.json")
[ "$methods" = "saved:copy-table:None failed:copy-table:8 saved:tftp-group:None" ] ||
  fail "the profiles' switches ended $methods"
[ "$(outcomes "$dir/linux.json")" = "$(outcomes "$dir/windows.json")" ] ||
  fail "the reports differ: $(outcomes "$dir/linux.json") / $(outcomes "$dir/windows.json")"
# This build has no SNMPv3: --help says so, and a v3 profile stops the run
# before anything is sent (exit 2), naming the file and line but no secret.
wine "$exe" --help > "$dir/help.out" 2>&1 || fail "cfgsnap-fleet.exe --help failed"
grep -q 'This build has no SNMPv3' "$dir/help.out" || fail "--help does not say that SNMPv3 is absent"
(umask 077 && printf '[secure]\nsnmp = "3"\nuser = "backup"\nauth = "sha256"\nauth-passphrase = "Auth-S3cret"\n' > "$dir/v3.toml")
echo "127.1.200.1 @secure" > "$dir/v3.inventory"
chmod 600 "$dir/v3.inventory"
v3_rc=0
wine "$exe" "${options[@]}" --profiles "Z:$dir/v3.toml" "Z:$dir/v3.inventory" > "$dir/v3.out" 2>&1 || v3_rc=$?
[ "$v3_rc" -eq 2 ] || fail "a v3 profile under Wine: exit $v3_rc, expected 2"
grep -q 'v3.toml:2: snmp "3" is not available in this build' "$dir/v3.out" ||
  fail "a v3 profile under Wine was not refused with its line: $(cat "$dir/v3.out")"
if grep -q 'S3cret' "$dir/v3.out"; then fail "the refusal shows the passphrase"; fi
[ -s "$dir/windows.err" ] && { echo "cfgsnap-fleet.exe wrote on standard error:" >&2; cat "$dir/windows.err" >&2; }
[ "$status" -eq 0 ] && echo "cfgsnap-fleet.exe under Wine: $(grep -c Switch "$dir/windows.norm") log lines, summary and report as on Linux"
exit "$status"
