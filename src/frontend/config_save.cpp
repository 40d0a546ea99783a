#include "frontend/config_save.h"

#include <memory>
#include <optional>
#include <variant>

#include "frontend/output.h"
#include "frontend/pause.h"
#include "save/outcome_text.h"
#include "save/save_procedure.h"
#include "transport/agent_channel.h"
#include "transport/platform.h"

namespace cfgsnap::frontend {

namespace {

using save::Clock;
using save::TimePoint;

save::SaveSettings procedureSettings(const ConfigSaveSettings& settings) {
  save::SaveSettings procedure;
  procedure.receiveTimeout = std::chrono::seconds(settings.receiveTimeoutSeconds);
  procedure.pause = settings.pause;
  procedure.pollingBound = settings.pollingBound;
  return procedure;
}

std::unique_ptr<transport::AgentChannel> openChannel(const RunContext& context,
                                                     const ConfigSaveSettings& settings) {
  auto channel = std::make_unique<transport::AgentChannel>(settings.agentPort, context.agent);
  channel->setTimeout(settings.receiveTimeoutSeconds);
  return channel;
}

void printOutcome(const RunContext& context, const save::SaveOrder& order,
                  const save::Outcome& outcome) {
  if (context.logStyle) {
    const std::string line = save::logLine(order, context.dateText, context.timeText, outcome);
    emit(context.out, "%s", line.c_str());
  } else {
    emit(context.out, "%.*s", static_cast<int>(outcome.consoleText.size()),
         outcome.consoleText.data());
  }
}

// Sleeps until the machine's timer is due and tells it so. The sleep is
// rounded up to whole milliseconds and repeated should the clock still be
// short of the time, so the machine never sees an early call.
save::Actions waitForTimer(save::SaveProcedure& machine, TimePoint when) {
  for (;;) {
    const TimePoint now = Clock::now();
    if (now >= when) return machine.timerFired(now);
    sleepMilliseconds(std::chrono::ceil<std::chrono::milliseconds>(when - now).count());
  }
}

}  // namespace

int runConfigSave(const RunContext& context, const ConfigSaveSettings& settings) {
  transport::startNetworking();

  save::SaveProcedure machine(
      save::SaveOrder{context.agent, context.community, context.tftpServer, context.fileName},
      procedureSettings(settings));
  // The SetRequest's channel stays open, idle, until the end, so no poll can
  // get its port; each poll's channel is released once its wait is over.
  std::unique_ptr<transport::AgentChannel> setChannel;
  std::unique_ptr<transport::AgentChannel> pollChannel;

  save::Actions actions = machine.start(Clock::now());
  for (;;) {
    transport::AgentChannel* waiting = nullptr;
    int waitingNumber = 0;
    std::optional<TimePoint> wake;
    for (const save::Action& action : actions) {
      if (const auto* send = std::get_if<save::SendRequest>(&action)) {
        auto channel = openChannel(context, settings);
        if (send->channel == 0 && !context.logStyle) emit(context.out, "\n  Sending request...");
        channel->sendOctets(send->octets);
        waiting = channel.get();
        waitingNumber = send->channel;
        (send->channel == 0 ? setChannel : pollChannel) = std::move(channel);
      } else if (const auto* wakeAt = std::get_if<save::WakeAt>(&action)) {
        wake = wakeAt->when;
      } else if (std::holds_alternative<save::PollEnded>(action)) {
        if (!context.logStyle) emit(context.out, ".");
        pollChannel.reset();
      } else {
        const save::Outcome& outcome = std::get<save::Done>(action).outcome;
        printOutcome(context, machine.order(), outcome);
        return outcome.kind == save::OutcomeKind::kSaved ? 0 : 1;
      }
    }

    if (waiting != nullptr) {
      // The wake-up that comes with a request is its reply's deadline; the
      // channel's own receive time-out is that wait here. A channel that is
      // not ready answers at once, and then the machine hears of it at once.
      const auto octets = waiting->receiveOctets();
      const TimePoint now = Clock::now();
      actions = octets ? machine.datagramArrived(waitingNumber, *octets, now)
                       : machine.channelFailed(waitingNumber, now);
    } else if (wake) {
      actions = waitForTimer(machine, *wake);
    } else {
      // The machine answers every live event with a request, a wake-up or
      // its outcome; this is not reached.
      return 1;
    }
  }
}

}  // namespace cfgsnap::frontend
