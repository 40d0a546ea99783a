// fleet_program_run.h: runFleet, the whole cfgsnap-fleet program run in this
// process with the given arguments, its standard input a text of the test's
// and its standard output and error captured.
//
// The streams are anonymous temporary files, closed before it returns.
// Throws std::runtime_error when a temporary file cannot be made; whatever
// the program itself does (including a signal it catches) is its own.
#pragma once

#include <string>
#include <vector>

#include "fleet/run_prepare.h"

namespace cfgsnap::testing {

struct ProgramRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// runFleet: runs cfgsnap-fleet with `args` (after the program name), with
// `input` as its standard input; gives its exit code and everything it
// wrote.
ProgramRun runFleet(const std::vector<std::string>& args, const std::string& input = "");

// A run prepared (fleet::prepareRun) with `args`, and all it wrote.
struct PreparedFleet {
  fleet::Preparation preparation;
  std::string out;
  std::string err;
};

// prepareFleet: only the prepare stage of cfgsnap-fleet with `args` (after
// the program name) and `input` as its standard input, as runFleet runs the
// whole program.
PreparedFleet prepareFleet(const std::vector<std::string>& args, const std::string& input = "");

}  // namespace cfgsnap::testing
