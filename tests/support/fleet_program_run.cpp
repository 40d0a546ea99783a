#include "support/fleet_program_run.h"

#include <cstdio>
#include <stdexcept>

#include "fleet/fleet_program.h"
#include "support/file_text.h"

namespace cfgsnap::testing {

ProgramRun runFleet(const std::vector<std::string>& args, const std::string& input) {
  std::vector<const char*> argv = {"cfgsnap-fleet"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::FILE* in = std::tmpfile();
  if (out == nullptr || err == nullptr || in == nullptr) throw std::runtime_error("no tmpfile");
  std::fwrite(input.data(), 1, input.size(), in);
  std::rewind(in);
  ProgramRun run;
  run.exitCode = fleet::runFleetProgram(static_cast<int>(argv.size()), argv.data(), out, err, in);
  run.out = readStream(out);
  run.err = readStream(err);
  std::fclose(out);
  std::fclose(err);
  std::fclose(in);
  return run;
}

}  // namespace cfgsnap::testing
