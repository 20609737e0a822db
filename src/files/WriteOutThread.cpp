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
  explicit WriteOutThread(StartThread start) : start_(std::move(start)) {}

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
      // The thread first: a wait queued before a start that throws would be run by the next
      // Hand's thread, after its caller had dropped what it uses. Started under the lock, the
      // thread takes no wait before this one is queued.
      const std::lock_guard<std::mutex> hold(lock_);
      if (!thread_.joinable()) thread_ = start_([this] { Run(); });
      waits_.push_back(std::move(task));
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

  const StartThread start_;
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

std::unique_ptr<WriteOutWorker> MakeWriteOutThread(StartThread start) {
  return std::make_unique<WriteOutThread>(std::move(start));
}

std::unique_ptr<WriteOutWorker> MakeInlineWriteOut() { return std::make_unique<InlineWriteOut>(); }

}  // namespace vandrel::files
