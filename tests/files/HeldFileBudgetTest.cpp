#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "files/HeldFileBudget.h"

namespace vandrel::files {
namespace {

using std::chrono::milliseconds;

// Time passes only when someone sleeps, or when an attempt says it took time.
class FakeClock : public WaitClock {
 public:
  milliseconds Now() override {
    ++reads;
    return now;
  }
  void Sleep(milliseconds duration) override {
    sleeps.push_back(duration);
    now += duration;
  }
  milliseconds now{1000};
  int reads = 0;
  std::vector<milliseconds> sleeps;
};

// An operation on a file that is held for the first `held_for` attempts; each attempt takes
// `cost` of the clock's time. Its result is true while the file is held.
struct Operation {
  FakeClock& clock;
  int held_for;
  milliseconds cost{0};
  int attempts = 0;
  bool operator()() {
    clock.now += cost;
    return attempts++ < held_for;
  }
};

bool Held(bool result) { return result; }

TEST(HeldFileBudget, AnOperationThatSucceedsLooksAtNoClock) {
  FakeClock clock;
  HeldFileBudget budget(clock);
  Operation quiet{clock, 0};
  EXPECT_FALSE(budget.Run(std::ref(quiet), Held));
  EXPECT_EQ(quiet.attempts, 1);
  EXPECT_EQ(clock.reads, 0);
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(HeldFileBudget, AFailureOtherThanAHeldFileIsNotTriedAgain) {
  FakeClock clock;
  HeldFileBudget budget(clock);
  int attempts = 0;
  const int error =
      budget.Run([&] { return ++attempts, 2; }, [](int error) { return error == 32; });
  EXPECT_EQ(error, 2);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(HeldFileBudget, AFileLetGoIsWaitedOutInSteps) {
  FakeClock clock;
  HeldFileBudget budget(clock);
  Operation held{clock, 3};
  EXPECT_FALSE(budget.Run(std::ref(held), Held));
  EXPECT_EQ(held.attempts, 4);
  EXPECT_EQ(clock.sleeps, std::vector<milliseconds>(3, HeldFileBudget::kInterval));
  EXPECT_EQ(budget.spent(), 3 * HeldFileBudget::kInterval);
}

// A file held for good costs the allowance and fails: the last pause is cut to what is left, and
// the attempts' own time counts too.
TEST(HeldFileBudget, AFileHeldForGoodCostsTheAllowanceThenFails) {
  FakeClock clock;
  HeldFileBudget budget(clock, milliseconds(1000), milliseconds(400));
  Operation held{clock, 1000, milliseconds(50)};
  EXPECT_TRUE(budget.Run(std::ref(held), Held));
  // Counted from the first failure: 400 + 50 + 400 + 50 leaves 100 of the allowance.
  EXPECT_EQ(clock.sleeps,
            (std::vector<milliseconds>{milliseconds(400), milliseconds(400), milliseconds(100)}));
  EXPECT_EQ(held.attempts, 4);
  EXPECT_EQ(budget.spent(), milliseconds(1050));
}

// One allowance for the whole update: what one file waited is gone for the next, and once it is
// spent a held file fails at its first attempt.
TEST(HeldFileBudget, TheAllowanceIsSharedByAllOperations) {
  FakeClock clock;
  HeldFileBudget budget(clock, milliseconds(1000), milliseconds(100));
  Operation first{clock, 6};
  EXPECT_FALSE(budget.Run(std::ref(first), Held));
  EXPECT_EQ(budget.spent(), milliseconds(600));

  Operation for_good{clock, 1000};
  EXPECT_TRUE(budget.Run(std::ref(for_good), Held));
  EXPECT_EQ(for_good.attempts, 5);
  EXPECT_EQ(budget.spent(), milliseconds(1000));

  Operation late{clock, 1};
  const std::size_t sleeps = clock.sleeps.size();
  EXPECT_TRUE(budget.Run(std::ref(late), Held));
  EXPECT_EQ(late.attempts, 1);
  EXPECT_EQ(clock.sleeps.size(), sleeps);
}

}  // namespace
}  // namespace vandrel::files
