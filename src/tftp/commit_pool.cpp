/*
 * Commits files on up to kMaxThreads workers that share one mutex-guarded queue, outcome list,
 * idle count and finishing flag. submit() may start a worker, then queues the file and wakes one
 * worker, or commits on the caller's thread when finishing or when no thread exists. finish() sets
 * the flag, wakes every worker and joins them once the queue is empty.
 */
#include "tftp/commit_pool.h"

#include <exception>
#include <system_error>
#include <utility>

namespace cfgsnap::tftp {

CommitPool::CommitPool(std::function<void()> ready) : ready_(std::move(ready)) {}

CommitPool::~CommitPool() {
  finish();
}

// The file moves into the outcome, so the pool keeps owning it until takeDone(); an exception
// becomes a failed outcome with its message.
CommitPool::Outcome CommitPool::commit(Job job) {
  Outcome outcome;
  outcome.id = job.id;
  outcome.file = std::move(job.file);
  try {
    std::string text;
    switch (outcome.file->commit(text)) {
      case CommitResult::failed:
        outcome.error = std::move(text);
        break;
      case CommitResult::committed:
        outcome.committed = true;
        break;
      case CommitResult::inPlaceNotFlushed:
        outcome.committed = true;
        outcome.warning = std::move(text);
        break;
    }
  } catch (const std::exception& error) {
    // An exception escaping a worker would end the program.
    outcome.committed = false;
    outcome.error = error.what();
  }
  return outcome;
}

// The outcome is stored before ready_ runs, so work that ready_ schedules finds it in takeDone();
// ready_ runs without mutex_ held.
void CommitPool::keep(Outcome outcome) {
  {
    const std::lock_guard lock(mutex_);
    done_.push_back(std::move(outcome));
  }
  try {
    if (ready_) ready_();
  } catch (const std::exception&) {
    // The outcome stays kept; the next one, or finish(), hands it out.
  }
}

void CommitPool::submit(std::uint64_t id, std::unique_ptr<PartFile> file) {
  std::unique_lock lock(mutex_);
  // A worker starts only when the queued jobs are at least as many as the idle workers: with 2
  // idle and 1 queued none starts, with 1 idle and 1 queued a second does.
  if (!finishing_ && idle_ <= queue_.size() && threads_.size() < kMaxThreads) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No more threads: the ones running take it, or this thread does.
    }
  }
  if (finishing_ || threads_.empty()) {
    lock.unlock();
    keep(commit({id, std::move(file)}));
    return;
  }
  queue_.push_back({id, std::move(file)});
  lock.unlock();
  wake_.notify_one();
}

std::vector<CommitPool::Outcome> CommitPool::takeDone() {
  const std::lock_guard lock(mutex_);
  return std::exchange(done_, {});
}

void CommitPool::finish() {
  {
    const std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void CommitPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    // idle_ counts the workers blocked here, which submit() reads.
    wake_.wait(lock, [this] { return finishing_ || !queue_.empty(); });
    --idle_;
    // Finishing still commits every file handed over.
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    keep(commit(std::move(job)));
    lock.lock();
  }
}

}  // namespace cfgsnap::tftp
