#include "fleet/agent_resolver.h"

#include <asio/executor_work_guard.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "transport/platform.h"

namespace cfgsnap::fleet {

namespace {

struct Lookup {
  std::string agent;
  AgentResolver::Done done;
};

}  // namespace

struct AgentResolver::State {
  State(asio::io_context& io, LookUp function, std::size_t most)
      : lookUp(std::move(function)),
        maxThreads(most == 0 ? 1 : most),
        executor(io.get_executor()) {}

  // Set once, read by every thread.
  const LookUp lookUp;
  const std::size_t maxThreads;

  // The loop's thread alone.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> hold;
  std::size_t pending = 0;
  bool closedOnLoop = false;

  // Shared with the resolver's threads.
  std::mutex mutex;
  std::condition_variable wake;
  bool closed = false;
  std::deque<Lookup> waiting;
  std::size_t threads = 0;
  std::size_t idle = 0;
  // Reset at close: past it no thread may reach the io_context, which may
  // be gone.
  std::optional<asio::io_context::executor_type> executor;

  void deliver(const Done& done, const std::optional<asio::ip::address>& address) {
    if (closedOnLoop) return;
    if (--pending == 0) hold.reset();
    done(address);
  }
};

namespace {

std::optional<asio::ip::address> lookUpSafely(const AgentResolver::LookUp& lookUp,
                                              const std::string& agent) {
  // A detached thread must not end the process over one name.
  try {
    const std::optional<transport::AgentAddress> found = lookUp(agent);
    if (found) return toAsioAddress(*found);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

AgentResolver::AgentResolver(asio::io_context& io, LookUp lookUp, std::size_t maxThreads)
    : state_(std::make_shared<State>(io, std::move(lookUp), maxThreads)) {}

AgentResolver::~AgentResolver() {
  close();
}

bool needsLookUp(const std::string& agent) {
  if (transport::dottedAddress(agent)) return false;
  std::error_code notIpv6;
  (void)asio::ip::make_address_v6(agent, notIpv6);
  return static_cast<bool>(notIpv6);
}

void AgentResolver::resolve(const std::string& agent, Done done) {
  State& state = *state_;
  if (state.closedOnLoop) return;
  // Numeric text resolves without asking a name server: at once, so a
  // switch given by its address starts exactly as it always did.
  if (const std::optional<std::uint32_t> address4 = transport::dottedAddress(agent)) {
    done(toAsioAddress(transport::AgentAddress(*address4)));
    return;
  }
  std::error_code notIpv6;
  (void)asio::ip::make_address_v6(agent, notIpv6);
  if (!notIpv6) {
    // IPv6 text is never an IPv4 name, so the IPv4 lookup that would come
    // first (and might ask a name server) is skipped.
    const std::optional<transport::Ipv6Address> address6 = transport::lookUpName6(agent);
    done(address6 ? std::optional(toAsioAddress(transport::AgentAddress(*address6)))
                  : std::nullopt);
    return;
  }
  if (state.pending++ == 0) state.hold.emplace(asio::make_work_guard(*state.executor));
  std::unique_lock lock(state.mutex);
  state.waiting.push_back({agent, std::move(done)});
  if (state.idle == 0 && state.threads < state.maxThreads) {
    try {
      std::thread([state = state_] { serve(state); }).detach();
      ++state.threads;
    } catch (const std::system_error&) {
      // With no thread at all the lookup would never end: it runs here,
      // blocking, as it did before there were threads.
      if (state.threads == 0) {
        Lookup lookup = std::move(state.waiting.back());
        state.waiting.pop_back();
        lock.unlock();
        const std::optional<asio::ip::address> address = lookUpSafely(state.lookUp, lookup.agent);
        state.deliver(lookup.done, address);
        return;
      }
    }
  }
  lock.unlock();
  state.wake.notify_one();
}

void AgentResolver::close() {
  State& state = *state_;
  if (state.closedOnLoop) return;
  state.closedOnLoop = true;
  state.pending = 0;
  state.hold.reset();
  std::deque<Lookup> dropped;
  {
    std::lock_guard lock(state.mutex);
    state.closed = true;
    state.executor.reset();
    dropped.swap(state.waiting);
  }
  state.wake.notify_all();
}

std::size_t AgentResolver::pending() const {
  return state_->pending;
}

void AgentResolver::serve(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    state->wake.wait(lock, [&] { return state->closed || !state->waiting.empty(); });
    --state->idle;
    if (state->closed) {
      --state->threads;
      return;
    }
    Lookup lookup = std::move(state->waiting.front());
    state->waiting.pop_front();
    lock.unlock();
    std::optional<asio::ip::address> address = lookUpSafely(state->lookUp, lookup.agent);
    lock.lock();
    if (state->closed) {
      // Destroyed without the lock: it belongs to the run.
      lock.unlock();
      lookup.done = nullptr;
      lock.lock();
      continue;
    }
    asio::post(*state->executor,
               [state, done = std::move(lookup.done), address] { state->deliver(done, address); });
  }
}

asio::ip::address toAsioAddress(const transport::AgentAddress& address) {
  // The platform layer gives the octets in network order, as Asio holds
  // them.
  if (const auto* address4 = std::get_if<std::uint32_t>(&address)) {
    asio::ip::address_v4::bytes_type bytes{};
    static_assert(sizeof bytes == sizeof *address4);
    std::memcpy(bytes.data(), address4, bytes.size());
    return asio::ip::address(asio::ip::address_v4(bytes));
  }
  const auto& address6 = std::get<transport::Ipv6Address>(address);
  asio::ip::address_v6::bytes_type bytes{};
  static_assert(sizeof bytes == sizeof address6.octets);
  std::memcpy(bytes.data(), address6.octets.data(), bytes.size());
  return asio::ip::address(asio::ip::address_v6(bytes, address6.scope));
}

}  // namespace cfgsnap::fleet
