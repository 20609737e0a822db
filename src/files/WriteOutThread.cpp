#include "files/WriteOutThread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace vandrel::files {
namespace {

class WriteOutThread : public WriteOutWorker {
 public:
  ~WriteOutThread() override {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      ending_ = true;
    }
    handed_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  std::future<void> Hand(std::function<void()> wait) override {
    std::packaged_task<void()> task(std::move(wait));
    std::future<void> done = task.get_future();
    {
      const std::lock_guard<std::mutex> hold(lock_);
      waits_.push_back(std::move(task));
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    }
    handed_.notify_one();
    return done;
  }

 private:
  // The waits run in the order handed over; the ones handed over before the end still run, so
  // that no future is left without its outcome.
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      handed_.wait(hold, [this] { return ending_ || !waits_.empty(); });
      if (waits_.empty()) return;
      std::packaged_task<void()> next = std::move(waits_.front());
      waits_.pop_front();
      hold.unlock();
      next();
      hold.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable handed_;
  std::deque<std::packaged_task<void()>> waits_;
  bool ending_ = false;
  std::thread thread_;
};

class InlineWriteOut : public WriteOutWorker {
 public:
  std::future<void> Hand(std::function<void()> wait) override {
    std::packaged_task<void()> task(std::move(wait));
    std::future<void> done = task.get_future();
    task();
    return done;
  }
};

}  // namespace

std::unique_ptr<WriteOutWorker> MakeWriteOutThread() { return std::make_unique<WriteOutThread>(); }

std::unique_ptr<WriteOutWorker> MakeInlineWriteOut() { return std::make_unique<InlineWriteOut>(); }

}  // namespace vandrel::files
