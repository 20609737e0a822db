#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "files/WriteOutThread.h"

namespace vandrel::files {
namespace {

// The waits run one after the other in the order handed over, off the caller's thread, and
// each future gives its own wait's failure.
TEST(WriteOutThread, RunsTheWaitsInOrderAndGivesEachOneItsFailure) {
  std::vector<int> ran;
  std::thread::id ran_on;
  std::vector<std::future<void>> done;
  {
    auto worker = MakeWriteOutThread();
    for (int i = 0; i < 20; ++i) {
      done.push_back(worker->Hand([&ran, &ran_on, i] {
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 3)));
        ran.push_back(i);
        ran_on = std::this_thread::get_id();
        if (i == 7) throw std::runtime_error("piece 7");
      }));
    }
    done[19].get();
  }
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(ran, expected);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_THROW(done[7].get(), std::runtime_error);
  EXPECT_NO_THROW(done[8].get());
}

// A worker ended with waits still to run runs them first, so that no future is left without
// its outcome and no file goes while its wait uses it.
TEST(WriteOutThread, EndsOnlyOnceEveryWaitHandedOverHasRun) {
  int ran = 0;
  std::future<void> last;
  {
    auto worker = MakeWriteOutThread();
    for (int i = 0; i < 5; ++i) {
      last = worker->Hand([&ran] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++ran;
      });
    }
  }
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(last.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

// A wait whose thread cannot be started is not taken: the caller sees the failure and drops what
// the wait uses, so the wait must never run, also not once a later wait has started the thread.
TEST(WriteOutThread, AWaitWhoseThreadCannotStartIsNotTaken) {
  bool refuse = true;
  std::vector<int> ran;
  std::future<void> second;
  {
    auto worker = MakeWriteOutThread([&refuse](std::function<void()> run) {
      if (refuse)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(run));
    });
    EXPECT_THROW(worker->Hand([&ran] { ran.push_back(1); }), std::system_error);
    refuse = false;
    second = worker->Hand([&ran] { ran.push_back(2); });
  }
  EXPECT_EQ(ran, std::vector<int>{2});
  EXPECT_NO_THROW(second.get());
}

}  // namespace
}  // namespace vandrel::files
