// commit_pool.h: CommitPool, which makes received files permanent
// (PartFile::commit: flush to disk, rename into place, flush the directory)
// on threads of its own.
//
// Flushing a file to disk blocks for milliseconds. Done on the event loop's
// thread it would hold up every other transfer (and, in the fleet, every
// switch's SNMP exchange) while it waits, and the files would reach the
// disk one after the other. On a few threads the loop goes on, and the
// flushes in flight at once reach the disk together.
//
// submit() hands a file over with a number that names it. A worker commits
// it, keeps the outcome and calls `ready` on the worker's thread; `ready`
// must only schedule work elsewhere (asio::post) and not throw. takeDone()
// gives the outcomes kept so far, in the order they finished. finish()
// commits every file handed over, waits for that and ends the threads;
// files handed over after it (or when no thread can be started) are
// committed on the calling thread. Workers are started as files wait, up to
// kMaxThreads. The pool owns the files between submit() and takeDone();
// submit(), takeDone() and finish() may be called from any one thread.
// Nothing here fails: a failed commit is an outcome with its reason.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tftp/file_sink.h"

namespace cfgsnap::tftp {

class CommitPool {
 public:
  static constexpr std::size_t kMaxThreads = 8;

  struct Outcome {
    std::uint64_t id = 0;
    std::unique_ptr<PartFile> file;
    // The file is complete under its final name (CommitResult committed or
    // inPlaceNotFlushed).
    bool committed = false;
    std::string error;  // Why the commit failed; empty when it did not.
    // Set when the file is in place but its directory could not be flushed.
    std::string warning;
  };

  explicit CommitPool(std::function<void()> ready);
  // The destructor finishes.
  ~CommitPool();
  CommitPool(const CommitPool&) = delete;
  CommitPool& operator=(const CommitPool&) = delete;

  void submit(std::uint64_t id, std::unique_ptr<PartFile> file);
  std::vector<Outcome> takeDone();
  void finish();

 private:
  struct Job {
    std::uint64_t id = 0;
    std::unique_ptr<PartFile> file;
  };

  static Outcome commit(Job job);
  void work();
  void keep(Outcome outcome);

  std::function<void()> ready_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<Outcome> done_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool finishing_ = false;
};

}  // namespace cfgsnap::tftp
