#pragma once

#include <atomic>
#include <chrono>

namespace vandrel::files {

// The time source and the pause that waiting goes by: the steady clock in the programs, a fake
// in tests, so that nothing there really waits.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual std::chrono::milliseconds Now() = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// The steady clock and a real sleep of the calling thread.
WaitClock& SteadyWaitClock();

// One allowance of time for waiting out files that someone else holds for a moment (the main
// application letting go of its program and DLLs, a virus scanner or search indexer reading a
// file just written), shared by every file operation of one update. Windows refuses to replace,
// rename or delete such a file until it is let go. A holder that lets go within a few seconds
// costs only those seconds, not seconds per file; once the allowance is spent, an operation
// that meets a held file fails at once, as it would have without waiting. The reader's thread
// and its write-out thread (which moves files into place) may wait at the same time, each
// counting its own wait against the one allowance.
class HeldFileBudget {
 public:
  // Installers commonly wait out held files for ten seconds, trying again every 100 ms: long
  // enough for a program to end and a scanner to finish, short enough that a file held for
  // good fails the update soon.
  static constexpr std::chrono::milliseconds kAllowance{10000};
  static constexpr std::chrono::milliseconds kInterval{100};

  explicit HeldFileBudget(WaitClock& clock = SteadyWaitClock(),
                          std::chrono::milliseconds allowance = kAllowance,
                          std::chrono::milliseconds interval = kInterval)
      : clock_(clock), allowance_(allowance), interval_(interval) {}

  // Runs `attempt` once, and again after each pause while `held` says its result is a file held
  // by someone else and time is left; gives the last result. An attempt that succeeds at once
  // costs no look at the clock.
  template <typename Attempt, typename Held>
  auto Run(Attempt attempt, Held held) -> decltype(attempt()) {
    auto result = attempt();
    if (!held(result)) return result;
    const std::chrono::milliseconds start = clock_.Now();
    while (Pause(start)) {
      result = attempt();
      if (!held(result)) break;
    }
    spent_ += (clock_.Now() - start).count();
    return result;
  }

  // The time spent waiting so far.
  std::chrono::milliseconds spent() const { return std::chrono::milliseconds(spent_.load()); }

 private:
  // Sleeps one interval, or what is left of the allowance when that is less. False, without
  // sleeping, when nothing is left.
  bool Pause(std::chrono::milliseconds start);

  WaitClock& clock_;
  const std::chrono::milliseconds allowance_;
  const std::chrono::milliseconds interval_;
  std::atomic<std::chrono::milliseconds::rep> spent_{0};
};

}  // namespace vandrel::files
