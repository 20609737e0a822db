#pragma once

#include <string>
#include <vector>

#include "app/Startup.h"
#include "platform/Platform.h"
#include "platform/Startup.h"
#include "platform/Wait.h"

namespace vandrel::testing {

class FakeStartupPlatform : public platform::StartupPlatform {
 public:
  std::vector<std::wstring> args;
  int control_registrations = 0;
  void RegisterCommonControls() override { ++control_registrations; }
  std::vector<std::wstring> CommandLineArguments() override { return args; }
};

// Answers each probe of the mutex from a script and records every call, the pause included,
// so that a wait runs on a fake clock.
class FakeWaitPlatform : public platform::WaitPlatform {
 public:
  std::vector<platform::MutexProbe> probes;  // answers in order; kCreated once they run out
  std::vector<std::wstring> calls;
  std::size_t next = 0;

  platform::MutexProbe ProbeMainApplicationMutex() override {
    calls.push_back(L"probe");
    return next < probes.size() ? probes[next++] : platform::MutexProbe::kCreated;
  }
  void Sleep(int milliseconds) override { calls.push_back(L"sleep " + std::to_wstring(milliseconds)); }
  void ShowRefusal(const std::wstring& text, const std::wstring& caption) override {
    calls.push_back(L"refuse [" + caption + L"] " + text);
  }
};

class RecordingCommands : public Commands {
 public:
  std::vector<std::wstring> calls;
  void Relaunch(std::wstring source, std::wstring target) override {
    calls.push_back(L"Relaunch [" + source + L"] [" + target + L"]");
  }
  int Unmount(std::wstring drive) override {
    calls.push_back(L"Unmount [" + drive + L"]");
    return 1;
  }
};

}  // namespace vandrel::testing
