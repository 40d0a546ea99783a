/*
 * Runs the fleet program, or only its prepare stage, inside the test process. Standard input,
 * output and error are three tmpfile streams. withStreams builds the argument vector, writes the
 * input and rewinds it, calls the stage, then reads back what went to out and err. runFleet and
 * prepareFleet differ only in which stage they call and where they store its result.
 */
#include "support/fleet_program_run.h"

#include <cstdio>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "fleet/fleet_program.h"
#include "support/file_text.h"

namespace cfgsnap::testing {

namespace {

// Calls `stage` with the program's argv and three temporary streams, the
// input already in the third; gives what was written to the first two.
template <typename Stage>
std::pair<std::string, std::string> withStreams(const std::vector<std::string>& args,
                                                const std::string& input, Stage stage) {
  // The program name is fixed; the other entries point into args, which outlives the call.
  std::vector<const char*> argv = {"cfgsnap-fleet"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::FILE* in = std::tmpfile();
  if (out == nullptr || err == nullptr || in == nullptr) throw std::runtime_error("no tmpfile");
  std::fwrite(input.data(), 1, input.size(), in);
  // Rewinds so that the program reads the input from its first octet.
  std::rewind(in);
  // argc counts the program name with the arguments.
  stage(static_cast<int>(argv.size()), argv.data(), out, err, in);
  // readStream rewinds each stream itself, so both outputs are read from the start before the
  // files are closed.
  std::pair<std::string, std::string> written(readStream(out), readStream(err));
  std::fclose(out);
  std::fclose(err);
  std::fclose(in);
  return written;
}

}  // namespace

ProgramRun runFleet(const std::vector<std::string>& args, const std::string& input) {
  ProgramRun run;
  // The lambda stores the exit code in run by reference, while std::tie takes the two captured
  // texts from the returned pair.
  std::tie(run.out, run.err) = withStreams(
      args, input,
      [&run](int argc, const char* const* argv, std::FILE* out, std::FILE* err, std::FILE* in) {
        run.exitCode = fleet::runFleetProgram(argc, argv, out, err, in);
      });
  return run;
}

// The same as runFleet, but it stops after fleet::prepareRun and keeps its Preparation.
PreparedFleet prepareFleet(const std::vector<std::string>& args, const std::string& input) {
  PreparedFleet prepared;
  std::tie(prepared.out, prepared.err) = withStreams(
      args, input,
      [&prepared](int argc, const char* const* argv, std::FILE* out, std::FILE* err,
                  std::FILE* in) { prepared.preparation = fleet::prepareRun(argc, argv, out, err, in); });
  return prepared;
}

}  // namespace cfgsnap::testing
