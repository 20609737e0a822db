/*
 * Supplies the real clock for HeldFileBudget and decides, between two attempts of Run, whether the
 * allowance leaves time for another pause.
 */
#include "files/HeldFileBudget.h"

#include <algorithm>
#include <thread>

namespace vandrel::files {
namespace {

class SteadyClock : public WaitClock {
 public:
  std::chrono::milliseconds Now() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
  void Sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

WaitClock& SteadyWaitClock() {
  static SteadyClock clock;
  return clock;
}

bool HeldFileBudget::Pause(std::chrono::milliseconds start) {
  // spent() counts finished waits only, so the running one is added: with 9,950 of 10,000 ms used,
  // 50 are slept.
  const std::chrono::milliseconds used = spent() + (clock_.Now() - start);
  if (used >= allowance_) return false;
  clock_.Sleep(std::min(interval_, allowance_ - used));
  return true;
}

}  // namespace vandrel::files
