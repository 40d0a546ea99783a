#include "fleet/hook_process.h"

namespace cfgsnap::fleet {

// --notify is not offered on Windows; this answers a caller that asks.
HookEnd runHook(const std::string&, const std::vector<std::pair<std::string, std::string>>&,
                std::FILE*, const HookLimits&, const std::function<bool()>&) {
  HookEnd end;
  end.error = "running a command is not available on Windows";
  return end;
}

}  // namespace cfgsnap::fleet
