#!/bin/sh
# Stands in for the codec benchmark's checks when Google Benchmark was not
# found at configure time: skipped (exit 77), except under CI=true, where
# tools/run-tests installs libbenchmark-dev and the checks must run.
if [ "$CI" = true ]; then
  echo "FAILED: Google Benchmark (libbenchmark-dev) was not found, and CI must run the benchmark checks"
  exit 1
fi
echo "SKIPPED: Google Benchmark (libbenchmark-dev) is not installed; reconfigure after installing it"
exit 77
