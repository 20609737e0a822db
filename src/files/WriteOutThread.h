#pragma once

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace vandrel::files {

// Where the waits of files for the disk run, and the steps of their landing after them. Windows
// has no call that sets a file's bytes off for the disk and returns, and Linux's
// SYNC_FILE_RANGE_WRITE alone does not run under the inflate either: on a disk whose queue is
// full it blocks the caller until the queue drains (measured: the durable update of eight 64 MiB
// files took the sum of the inflate and the disk's write, not the larger of the two). A thread
// that waits for them lets the next bytes be inflated and written while the disk takes the last
// ones.
class WriteOutWorker {
 public:
  virtual ~WriteOutWorker() = default;
  // Runs `wait` after every wait handed over before it. The future is ready once it has run,
  // and gives its failure, if any.
  virtual std::future<void> Hand(std::function<void()> wait) = 0;
};

// How a thread is started: std::thread, which throws std::system_error when the system has no
// thread to give; a test puts a stand-in in its place that refuses on demand.
using StartThread = std::function<std::thread(std::function<void()>)>;

// One thread of its own, started with the first wait and ended (after the waits handed over)
// with the worker. A wait whose thread cannot be started is not taken: Hand throws the start's
// failure and leaves nothing queued, and the next Hand starts the thread again.
std::unique_ptr<WriteOutWorker> MakeWriteOutThread(
    StartThread start = [](std::function<void()> run) { return std::thread(std::move(run)); });

// Runs each wait at once, on the caller's thread: the order of every step is then the order in
// which they are handed over, as tests record it.
std::unique_ptr<WriteOutWorker> MakeInlineWriteOut();

// The steps handed to the write-out thread for one file, in order: its pieces, then its landing.
// Each of them uses the file, so the file must not go before they have run: they are waited for
// when they are dropped.
class HandedWaits {
 public:
  HandedWaits() = default;
  HandedWaits(HandedWaits&&) = default;
  HandedWaits& operator=(HandedWaits&& other) noexcept {
    Drop();
    waits_ = std::move(other.waits_);
    return *this;
  }
  ~HandedWaits() { Drop(); }

  void Add(std::future<void> wait) { waits_.push_back(std::move(wait)); }

  // Returns once every wait has run. Throws the first failure among them.
  void Join() {
    for (std::future<void>& wait : waits_) wait.get();
    waits_.clear();
  }

  // Returns once every wait has run, whatever came of it: for a file that is dropped anyway.
  void Drop() {
    for (std::future<void>& wait : waits_) {
      if (wait.valid()) wait.wait();
    }
    waits_.clear();
  }

 private:
  std::vector<std::future<void>> waits_;
};

}  // namespace vandrel::files
