// Tests of AgentResolver: numeric text at once and without a lookup, names
// off the loop's thread, a lookup that never ends holding up neither the
// other lookups nor the loop, and nothing delivered after close().
#include "fleet/agent_resolver.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cfgsnap::fleet {
namespace {

using std::chrono::milliseconds;

// A gate that lookups wait at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> waiting{0};
  std::atomic<int> passed{0};

  void wait() {
    ++waiting;
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
    ++passed;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

transport::AgentAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t octets[4] = {a, b, c, d};
  std::uint32_t address = 0;
  std::memcpy(&address, octets, sizeof address);
  return address;
}

TEST(AgentResolver, ResolvesNumericTextAtOnceWithoutALookup) {
  struct Case {
    const char* text;
    const char* address;  // Empty: does not resolve.
  };
  const Case cases[] = {
      {"127.1.2.3", "127.1.2.3"},
      // The classic inet_addr forms cfgsnap has always taken.
      {"10.1", "10.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"::1", "::1"},
      {"fd00:cf::2", "fd00:cf::2"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
  };
  asio::io_context io;
  std::atomic<int> lookUps{0};
  AgentResolver resolver(
      io,
      [&](const std::string&) -> std::optional<transport::AgentAddress> {
        ++lookUps;
        return std::nullopt;
      },
      4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    bool called = false;
    resolver.resolve(c.text, [&](const std::optional<asio::ip::address>& address) {
      called = true;
      ASSERT_TRUE(address.has_value());
      EXPECT_EQ(address->to_string(), c.address);
    });
    EXPECT_TRUE(called);
    EXPECT_EQ(resolver.pending(), 0u);
  }
  EXPECT_EQ(lookUps, 0);
  // Nothing was left for the loop: run() returns at once.
  EXPECT_EQ(io.run(), 0u);
}

TEST(AgentResolver, LooksNamesUpOffTheLoopAndDeliversOnIt) {
  asio::io_context io;
  const std::thread::id loop = std::this_thread::get_id();
  std::mutex seen;
  std::vector<std::thread::id> lookUpThreads;
  AgentResolver resolver(
      io,
      [&](const std::string& name) -> std::optional<transport::AgentAddress> {
        {
          std::lock_guard lock(seen);
          lookUpThreads.push_back(std::this_thread::get_id());
        }
        if (name == "sw-a") return ipv4(127, 1, 8, 1);
        return std::nullopt;
      },
      4);
  std::map<std::string, std::string> results;
  for (const std::string name : {"sw-a", "no-such-name"}) {
    resolver.resolve(name, [&, name](const std::optional<asio::ip::address>& address) {
      EXPECT_EQ(std::this_thread::get_id(), loop);
      results[name] = address ? address->to_string() : "none";
    });
  }
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(resolver.pending(), 2u);
  // run() is held until both arrive, and returns then.
  io.run();
  EXPECT_EQ(results,
            (std::map<std::string, std::string>{{"sw-a", "127.1.8.1"}, {"no-such-name", "none"}}));
  EXPECT_EQ(resolver.pending(), 0u);
  std::lock_guard lock(seen);
  ASSERT_EQ(lookUpThreads.size(), 2u);
  for (const std::thread::id id : lookUpThreads) EXPECT_NE(id, loop);
}

// Lookups that never answer hold up neither the loop nor the other names;
// close() lets run() return at once, and no result is delivered or posted
// after it, not even once the stuck lookups end after the resolver is gone.
TEST(AgentResolver, AStuckLookupHoldsUpNeitherTheLoopNorTheOtherNames) {
  auto gate = std::make_shared<Gate>();
  asio::io_context io;
  auto resolver = std::make_unique<AgentResolver>(
      io,
      [gate](const std::string& name) -> std::optional<transport::AgentAddress> {
        if (name.starts_with("dead")) gate->wait();
        return ipv4(127, 1, 8, 2);
      },
      4);
  std::vector<std::string> delivered;
  const auto record = [&](const std::string& name) {
    return
        [&delivered, name](const std::optional<asio::ip::address>&) { delivered.push_back(name); };
  };
  // Three stuck, on three of the four threads, then five that answer.
  for (const std::string name : {"dead1", "dead2", "dead3"}) {
    resolver->resolve(name, record(name));
  }
  for (int i = 0; i < 5; ++i) resolver->resolve("sw" + std::to_string(i), record("sw"));
  bool timerFired = false;
  asio::steady_timer timer(io, milliseconds(50));
  timer.async_wait([&](const std::error_code&) { timerFired = true; });
  const auto started = std::chrono::steady_clock::now();
  while (delivered.size() < 5 && std::chrono::steady_clock::now() - started < milliseconds(5000)) {
    io.run_for(milliseconds(10));
  }
  EXPECT_EQ(delivered, std::vector<std::string>(5, "sw"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2000));
  // The loop's own work went on meanwhile.
  while (!timerFired && std::chrono::steady_clock::now() - started < milliseconds(5000)) {
    io.run_for(milliseconds(10));
  }
  EXPECT_TRUE(timerFired);
  EXPECT_EQ(gate->waiting, 3);
  EXPECT_EQ(resolver->pending(), 3u);

  resolver->close();
  io.restart();
  const auto closed = std::chrono::steady_clock::now();
  io.run();  // No longer held by the stuck lookups.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, milliseconds(1000));
  resolver.reset();

  gate->release();
  while (gate->passed < 3 && std::chrono::steady_clock::now() - closed < milliseconds(5000)) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(gate->passed, 3);
  // Give the threads time to reach where they would post.
  std::this_thread::sleep_for(milliseconds(50));
  io.restart();
  EXPECT_EQ(io.poll(), 0u);
  EXPECT_EQ(delivered.size(), 5u);
}

}  // namespace
}  // namespace cfgsnap::fleet
