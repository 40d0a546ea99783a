// agent_resolver.h: AgentResolver, which turns agents' texts into addresses
// for an event loop without ever blocking it.
//
// Text that needs no lookup is resolved at once, inside resolve(): dotted
// IPv4 text as transport::dottedAddress reads it, and IPv6 literals
// (transport::lookUpName6, which does not consult a name server for them).
// Everything else is looked up with the LookUp function
// (transport::resolveAgentAddress by default: IPv4 first, then IPv6) on a
// thread of the resolver's own, and the result is posted back to the loop.
// A name server that never answers thus holds up one resolver thread, never
// the loop: transfers, time-outs and the other switches go on.
//
// Threads: started as lookups need them, at most `maxThreads` (FleetRun
// uses kLookUpThreads), each taking the oldest waiting lookup. A stuck
// lookup holds only its own thread, so up to maxThreads - 1 names still
// resolve beside it; the bound keeps a long list of dead names from
// starting a thread each. The threads are detached: a lookup stuck in the
// system's resolver must not keep the process from exiting. They share
// only a reference-counted state with the resolver, and never touch it or
// the io_context once the resolver is closed.
//
// While a lookup is pending the resolver keeps the io_context's run() from
// returning. close() (and the destructor) drops every pending lookup: no
// `done` is called after it, and run() is no longer held. All member
// functions must be called on the loop's thread; `done` runs there too.
// `lookUp` runs on the resolver's threads, possibly several at once, and
// must be safe to call so. A `done` whose lookup is dropped is destroyed on
// whichever thread drops it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transport/agent_address.h"

namespace cfgsnap::fleet {

class AgentResolver {
 public:
  using LookUp = std::function<std::optional<transport::AgentAddress>(const std::string&)>;
  using Done = std::function<void(std::optional<asio::ip::address>)>;

  AgentResolver(asio::io_context& io, LookUp lookUp, std::size_t maxThreads);
  ~AgentResolver();
  AgentResolver(const AgentResolver&) = delete;
  AgentResolver& operator=(const AgentResolver&) = delete;

  // Calls `done` with the address, or nothing when the text does not
  // resolve: at once for text that needs no lookup, else later on the
  // loop. Ignored after close().
  void resolve(const std::string& agent, Done done);
  void close();

  // Lookups started and not yet delivered or dropped.
  std::size_t pending() const;

 private:
  struct State;
  static void serve(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

// needsLookUp: whether resolving `agent` asks the system's resolver (and so
// takes a resolver thread and the descriptor its query holds), that is,
// whether it is neither dotted IPv4 text nor an IPv6 literal.
bool needsLookUp(const std::string& agent);

// toAsioAddress gives the platform layer's address as Asio holds it.
asio::ip::address toAsioAddress(const transport::AgentAddress& address);

}  // namespace cfgsnap::fleet
