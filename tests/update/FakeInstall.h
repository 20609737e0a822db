/*
 * Lets tests run the install worker and its dialog without touching real files or windows. A test
 * scripts outcomes in plain fields, runs the code, then compares the recorded calls with an exact
 * list. The install fake writes the worker's calls and those of the ZIP reader it hands out into
 * one list, so their order relative to each other can be checked. The dialog fake runs a modal
 * loop over an in-memory queue that a real worker thread may post into. The two meet through
 * on_post, which a test points at Post. Script fields and lists have no lock, so set them before
 * the run and read them once the worker has ended.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/Dialog.h"
#include "platform/Install.h"
#include "platform/Text.h"
#include "zip/ZipReader.h"

namespace vandrel::testing {

// What one entry of a fake archive does when it is extracted: a result, or a failure that
// ends the extraction.
struct Extracted {
  // Handed back by ExtractEntry unchanged; false is an ordinary return, and only a Throws entry
  // raises an exception.
  bool result;
};
struct Throws {
  std::int32_t cause;  // a CZipException with this cause; 0 for an exception of another kind
};
using EntryOutcome = std::variant<Extracted, Throws>;

// A scripted ZIP package.
struct FakeArchive {
  std::int32_t open_failure = -1;  // -1 opens; otherwise as Throws::cause
  // The path carried by a scripted CZipException, whatever path Open was given, so a test can tell
  // from the log which of the two was reported.
  std::wstring absolute_path = L"/abs/package.zip";
  // The position is the entry's index, and the size is what EntryCount returns.
  std::vector<EntryOutcome> entries;
};

// Both branches throw, which is what [[noreturn]] promises. The value -1 has no special meaning
// here: it would become a CZipException with cause -1, so Open filters it out first.
[[noreturn]] inline void ThrowFor(std::int32_t cause, const std::wstring& path) {
  if (cause == 0) throw std::runtime_error("cannot open the file");
  throw CZipException(cause, path);
}

// Records every call of the worker, in order, into one list, the ZIP reader's among them.
class FakeInstallPlatform : public platform::InstallPlatform {
 public:
  bool copy_succeeds = true;
  bool same_file = false;  // what SameFile says
  bool current_directory_changes = true;
  // What AbsolutePath puts before a path that does not begin with a separator; by default
  // nothing, and every path counts as absolute.
  std::wstring cwd;
  std::set<std::wstring> existing;  // steps (their full paths) that FindStep finds and trusts
  std::map<std::wstring, std::wstring> refused;  // steps that FindStep refuses, with why
  FakeArchive archive;
  std::vector<std::wstring> calls;
  // Runs on whichever thread calls PostCompletion; it may stay empty, and the post is then only
  // recorded.
  std::function<void(platform::WindowHandle, unsigned)> on_post;

  bool CopyReplacing(const std::wstring& from, const std::wstring& to) override {
    calls.push_back(L"CopyReplacing " + from + L" " + to);
    return copy_succeeds;
  }
  bool SameFile(const std::wstring& a, const std::wstring& b) override {
    calls.push_back(L"SameFile " + a + L" " + b);
    return same_file;
  }
  void RemoveFile(const std::wstring& path) override { calls.push_back(L"RemoveFile " + path); }
  void StartProgram(const std::wstring& path) override { calls.push_back(L"StartProgram " + path); }
  void RunBatch(const std::wstring& path, std::chrono::milliseconds bound) override {
    calls.push_back(L"RunBatch " + path + L" " + std::to_wstring(bound.count()));
  }
  void CreateFolderChain(const std::wstring& folder) override {
    calls.push_back(L"CreateFolderChain " + folder);
  }
  platform::FoundStep FindStep(const std::wstring& folder, const std::wstring& name) override {
    // Plain concatenation, so keys in existing and refused must be spelled exactly this way: a
    // folder that already ends in a separator gives a doubled one.
    const std::wstring path = folder + kPathSeparator + name;
    calls.push_back(L"FindStep " + path);
    using Kind = platform::FoundStep::Kind;
    // Refusal is looked up first, so a path listed in both refused and existing is refused.
    if (refused.count(path) != 0) return {Kind::kRefused, refused.at(path)};
    return {existing.count(path) != 0 ? Kind::kTrusted : Kind::kAbsent, {}};
  }
  void ReportRefusedStep(const std::wstring& path, const std::wstring& why) override {
    calls.push_back(L"ReportRefusedStep " + path + L": " + why);
  }
  bool MakeCurrentDirectory(const std::wstring& folder) override {
    calls.push_back(L"MakeCurrentDirectory " + folder);
    return current_directory_changes;
  }
  std::wstring AbsolutePath(const std::wstring& path) override {
    // The emptiness test has to come before front(), which is undefined on an empty string. With
    // cwd "/cwd", "rel" becomes "/cwd/rel", while "" and "/x" come back unchanged. This call
    // leaves no entry in calls.
    if (cwd.empty() || path.empty() || path.front() == kPathSeparator) return path;
    return cwd + kPathSeparator + path;
  }
  void PostCompletion(platform::WindowHandle window, unsigned message) override {
    calls.push_back(L"PostCompletion " + std::to_wstring(message));
    // Recorded before it is forwarded, because the dialog's thread may go on as soon as the post
    // arrives. Calling an empty std::function would throw, hence the test.
    if (on_post) on_post(window, message);
  }
  std::unique_ptr<ZipArchiveReader> CreateZipReader() override {
    calls.push_back(L"CreateZipReader");
    return std::make_unique<Reader>(*this);
  }

 private:
  // Writes into its owner's list and reads the owner's script at each call, so it must not outlive
  // the platform that made it.
  class Reader : public ZipArchiveReader {
   public:
    explicit Reader(FakeInstallPlatform& owner) : owner_(owner) {}
    // Recorded so that tests can see the reader is gone before the post-install steps, also when
    // an exception skipped Close.
    ~Reader() override { owner_.calls.push_back(L"~Reader"); }
    void Open(const std::wstring& path) override {
      owner_.calls.push_back(L"Open " + path);
      if (owner_.archive.open_failure >= 0) {
        ThrowFor(owner_.archive.open_failure, owner_.archive.absolute_path);
      }
    }
    std::int32_t EntryCount() const override {
      return static_cast<std::int32_t>(owner_.archive.entries.size());
    }
    bool ExtractEntry(std::int32_t index, const std::wstring& folder) override {
      owner_.calls.push_back(L"ExtractEntry " + std::to_wstring(index) + L" " + folder);
      // An index outside the script, negative ones included after the cast, throws
      // std::out_of_range instead of reading past the entries.
      const EntryOutcome& outcome = owner_.archive.entries.at(static_cast<std::size_t>(index));
      if (const auto* failure = std::get_if<Throws>(&outcome)) {
        ThrowFor(failure->cause, owner_.archive.absolute_path);
      }
      return std::get<Extracted>(outcome).result;
    }
    void Close() override { owner_.calls.push_back(L"Close"); }

   private:
    FakeInstallPlatform& owner_;
  };
};

// A window system in memory for one modal dialog at a time: its message queue takes posts from
// any thread, and its worker threads are real ones.
class FakeDialogPlatform : public platform::DialogPlatform {
 public:
  bool window_fails = false;  // RunModal gives -1 without a window
  bool thread_fails = false;  // StartThread gives null
  bool minimised = false;
  std::vector<std::wstring> calls;  // from the dialog's thread only

  // An arbitrary handle value that is only compared, so the tests notice if another window is
  // passed along.
  static inline const platform::WindowHandle kWindow =
      reinterpret_cast<platform::WindowHandle>(0x1234);
  static inline const platform::IconHandle kIcon = reinterpret_cast<platform::IconHandle>(0x5678);

  // PostMessage: queued for the dialog's thread.
  void Post(platform::WindowHandle window, unsigned message) {
    std::lock_guard guard(lock_);
    queue_.push_back(message);
    wake_.notify_one();
  }

  // Plays the whole life of the dialog on the caller's thread: initialise, show, paint once, then
  // hand over queued messages until a handler calls EndModal. Returns EndModal's result, -1
  // without a window, or -2 if no message arrives in time.
  int RunModal(int template_id, platform::DialogEvents& events) override {
    calls.push_back(L"RunModal " + std::to_wstring(template_id));
    if (window_fails) return -1;
    // Reset so that one platform can serve several dialogs in turn. The queue is deliberately left
    // alone: messages posted before the run are still delivered.
    ended_ = false;
    events.OnInitDialog(kWindow);
    calls.push_back(L"shown");
    if (events.OnPaint()) calls.push_back(L"painted by the dialog");
    while (!ended_) {
      std::unique_lock guard(lock_);
      // The predicate covers spurious wake-ups and messages queued before the wait began. The
      // bound, counted afresh for each message, turns a lost completion into a failed test instead
      // of a hang.
      if (!wake_.wait_for(guard, std::chrono::seconds(20), [&] { return !queue_.empty(); })) {
        calls.push_back(L"never ended");
        return -2;
      }
      const unsigned message = queue_.front();
      queue_.pop_front();
      // Released before the handler runs, since a Post from inside it would lock the same
      // non-recursive mutex again, and the worker's posts would have to wait.
      guard.unlock();
      calls.push_back(L"message " + std::to_wstring(message));
      if (!events.OnRegisteredMessage(message)) calls.push_back(L"ignored");
    }
    return result_;
  }
  void EndModal(platform::WindowHandle window, int result) override {
    calls.push_back(L"EndModal " + std::to_wstring(result));
    // Only a flag: the loop stops once the current handler has returned. It has no lock, so
    // EndModal belongs on the dialog's thread.
    ended_ = true;
    result_ = result;
  }
  platform::IconHandle LoadAppIcon(int icon_id) override {
    calls.push_back(L"LoadAppIcon " + std::to_wstring(icon_id));
    return kIcon;
  }
  void SetWindowIcons(platform::WindowHandle window, platform::IconHandle icon) override {
    // A wrong handle is recorded with a question mark, so it shows up as a difference in the
    // expected list.
    calls.push_back(icon == kIcon && window == kWindow ? L"SetWindowIcons" : L"SetWindowIcons?");
  }
  void StartMarquee(platform::WindowHandle window, int control_id, int step_ms) override {
    calls.push_back(L"StartMarquee " + std::to_wstring(control_id) + L" " +
                    std::to_wstring(step_ms));
  }
  bool IsMinimised(platform::WindowHandle window) override { return minimised; }
  void PaintMinimisedIcon(platform::WindowHandle window, platform::IconHandle icon) override {
    calls.push_back(icon == kIcon ? L"PaintMinimisedIcon" : L"PaintMinimisedIcon?");
  }
  std::unique_ptr<platform::WorkerThread> StartThread(std::function<void()> routine) override {
    calls.push_back(L"StartThread");
    // The routine is dropped without being run; it is up to the caller to run it some other way.
    if (thread_fails) return nullptr;
    return std::make_unique<Thread>(std::move(routine));
  }

 private:
  class Thread : public platform::WorkerThread {
   public:
    explicit Thread(std::function<void()> routine) : thread_(std::move(routine)) {}
    // Blocks until the routine has returned. Without the join, destroying a std::thread that is
    // still joinable would terminate the process.
    ~Thread() override { thread_.join(); }

   private:
    std::thread thread_;
  };

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<unsigned> queue_;
  bool ended_ = false;
  int result_ = 0;
};

}  // namespace vandrel::testing
