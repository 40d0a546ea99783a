// Tests of CommitPool with files whose commit the test holds: commits run
// at once on several threads but never on more than kMaxThreads, every file
// handed over comes back once with its outcome, finish() waits for them,
// and a commit that throws or fails is an outcome, not a crash.
#include "tftp/commit_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace cfgsnap::tftp {
namespace {

using namespace std::chrono_literals;

// Gate counts the commits inside it and holds them until opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int inside = 0;
  int mostInside = 0;

  void pass() {
    std::unique_lock lock(mutex);
    ++inside;
    mostInside = std::max(mostInside, inside);
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    --inside;
  }
  // Waits (generously: a hang guard) until `count` commits are inside.
  bool awaitInside(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return inside >= count; });
  }
  void release() {
    const std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

enum class Ending { kCommits, kFails, kThrows, kNotFlushed };

class HeldFile final : public PartFile {
 public:
  HeldFile(Gate& gate, Ending ending) : gate_(gate), ending_(ending) {}
  bool write(std::span<const std::uint8_t>, std::string&) override { return true; }
  CommitResult commit(std::string& error) override {
    gate_.pass();
    switch (ending_) {
      case Ending::kThrows:
        throw std::runtime_error("thrown by the file");
      case Ending::kFails:
        error = "no space left";
        return CommitResult::failed;
      case Ending::kNotFlushed:
        error = "the directory was not flushed";
        return CommitResult::inPlaceNotFlushed;
      case Ending::kCommits:
        break;
    }
    return CommitResult::committed;
  }
  CommitResult commitBeside(std::string_view, std::string& error) override { return commit(error); }
  const std::string& path() const override { return path_; }

 private:
  Gate& gate_;
  Ending ending_;
  std::string path_ = "held";
};

TEST(CommitPoolTest, CommitsRunAtOnceOnAtMostTheThreadLimitAndEachComesBackOnce) {
  Gate gate;
  std::atomic<int> readyCalls{0};
  CommitPool pool([&] { ++readyCalls; });
  constexpr int kFiles = 50;
  for (int id = 0; id < kFiles; ++id) {
    pool.submit(static_cast<std::uint64_t>(id), std::make_unique<HeldFile>(gate, Ending::kCommits));
  }
  // A pool that committed one file after the other would never get here.
  ASSERT_TRUE(gate.awaitInside(static_cast<int>(CommitPool::kMaxThreads)));
  EXPECT_TRUE(pool.takeDone().empty()) << "nothing is done while every commit is held";
  gate.release();
  pool.finish();
  EXPECT_EQ(gate.mostInside, static_cast<int>(CommitPool::kMaxThreads));
  const auto done = pool.takeDone();
  ASSERT_EQ(done.size(), static_cast<std::size_t>(kFiles));
  std::set<std::uint64_t> ids;
  for (const auto& outcome : done) {
    EXPECT_TRUE(outcome.committed) << outcome.error;
    EXPECT_NE(outcome.file, nullptr);
    ids.insert(outcome.id);
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(*ids.rbegin(), static_cast<std::uint64_t>(kFiles - 1));
  EXPECT_EQ(readyCalls.load(), kFiles);
  EXPECT_TRUE(pool.takeDone().empty()) << "outcomes are handed out once";
}

TEST(CommitPoolTest, FailedAndThrowingCommitsAreOutcomesWithTheirReason) {
  Gate gate;
  gate.release();
  CommitPool pool([] {});
  pool.submit(1, std::make_unique<HeldFile>(gate, Ending::kFails));
  pool.submit(2, std::make_unique<HeldFile>(gate, Ending::kThrows));
  pool.submit(3, std::make_unique<HeldFile>(gate, Ending::kCommits));
  pool.submit(4, std::make_unique<HeldFile>(gate, Ending::kNotFlushed));
  pool.finish();
  auto done = pool.takeDone();
  ASSERT_EQ(done.size(), 4u);
  std::sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_FALSE(done[0].committed);
  EXPECT_EQ(done[0].error, "no space left");
  EXPECT_FALSE(done[1].committed);
  EXPECT_EQ(done[1].error, "thrown by the file");
  EXPECT_TRUE(done[2].committed);
  EXPECT_EQ(done[2].error, "");
  EXPECT_EQ(done[2].warning, "");
  // In place though not flushed: committed, with the warning, no error.
  EXPECT_TRUE(done[3].committed);
  EXPECT_EQ(done[3].error, "");
  EXPECT_EQ(done[3].warning, "the directory was not flushed");
  EXPECT_EQ(done[0].warning, "");
  EXPECT_EQ(done[1].warning, "");
}

TEST(CommitPoolTest, FinishWaitsForHeldCommitsAndLaterFilesAreCommittedInPlace) {
  Gate gate;
  std::atomic<int> readyCalls{0};
  CommitPool pool([&] { ++readyCalls; });
  pool.submit(7, std::make_unique<HeldFile>(gate, Ending::kCommits));
  ASSERT_TRUE(gate.awaitInside(1));
  std::thread opener([&] {
    std::this_thread::sleep_for(100ms);
    gate.release();
  });
  pool.finish();
  opener.join();
  auto done = pool.takeDone();
  ASSERT_EQ(done.size(), 1u) << "finish() returned before the held commit ended";
  EXPECT_EQ(done[0].id, 7u);
  // After finish() there are no workers: the caller's thread commits.
  pool.submit(8, std::make_unique<HeldFile>(gate, Ending::kCommits));
  done = pool.takeDone();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].id, 8u);
  EXPECT_TRUE(done[0].committed);
  EXPECT_EQ(readyCalls.load(), 2);
}

}  // namespace
}  // namespace cfgsnap::tftp
