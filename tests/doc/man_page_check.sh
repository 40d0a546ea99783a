#!/bin/sh
# man_page_check.sh PAGE: the manual page formats without a single warning
# from groff (every warning category on) or from man, and man -l shows its
# sections. Without groff or man the check is skipped (exit 77), except
# under CI=true, where tools/run-tests has installed them.
page=$1
for tool in groff man; do
  if ! command -v "$tool" >/dev/null; then
    if [ "$CI" = true ]; then echo "FAILED: $tool is missing in CI"; exit 1; fi
    echo "SKIPPED: $tool is not installed"
    exit 77
  fi
done
status=0
warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "FAILED: groff -man -ww warns:"
  echo "$warnings"
  status=1
fi
# The way lintian formats a page to look for problems.
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "FAILED: man --warnings warns:"
  echo "$warnings"
  status=1
fi
shown=$(MANWIDTH=80 man -l "$page" 2>&1 | col -b)
for section in NAME SYNOPSIS DESCRIPTION ARGUMENTS OUTPUT "EXIT STATUS" DIAGNOSTICS EXAMPLES "SEE ALSO"; do
  if ! printf '%s\n' "$shown" | grep -qx "$section"; then
    echo "FAILED: man -l shows no section $section"
    status=1
  fi
done
printf '%s\n' "$shown" | grep -q 'snmpget(1), tftpd(8)' || { echo "FAILED: SEE ALSO"; status=1; }
[ "$status" -eq 0 ] && echo "PASS: $page formats without warnings and shows every section"
exit "$status"
