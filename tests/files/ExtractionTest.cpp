#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fakes/FakeLog.h"
#include "files/Extraction.h"
#include "files/RecordingFiles.h"
#include "files/WriteOrder.h"
#include "files/WriteOutThread.h"
#include "platform/RealPlatform.h"
#include "zip/ZipTestSupport.h"

namespace vandrel::testing {
namespace {

using Steps = std::vector<std::string>;

// An entry of a package, as its reader would hand it to the landing.
struct Entry {
  std::string path;  // relative, with slashes
  std::string data = "x";
  bool folder = false;
  // The reader passes it over before its file is made (encrypted, say).
  bool passed_over = false;
  // The reader finds it bad once its bytes are written (a CRC that does not match, say).
  bool bad = false;

  std::wstring Path() const {
    std::wstring wide(path.begin(), path.end());
    std::replace(wide.begin(), wide.end(), L'/', kPathSeparator);
    return wide;
  }
};

// Found damaged, as the reader finds an entry whose CRC does not match: the package's own fault.
struct BadEntry : files::PackageFault {};

class ListPlan : public files::Plan {
 public:
  explicit ListPlan(const std::vector<Entry>& entries) : entries_(entries) {}
  std::size_t EntryCount() const override { return entries_.size(); }
  void ForEach(files::NameRules, std::int32_t first, std::int32_t end,
               const std::function<void(const files::PlannedEntry&)>& visit) const override {
    for (auto i = static_cast<std::size_t>(first); i < static_cast<std::size_t>(end); ++i) {
      const Entry& entry = entries_[i];
      const std::wstring path = entry.Path();
      ++visited;
      visit({.index = static_cast<std::int32_t>(i),
             .path = path,
             .folder = entry.folder,
             .most_bytes = entry.folder || entry.passed_over
                               ? std::nullopt
                               : std::optional<std::uint64_t>(entry.data.size())});
    }
  }

  // The entries shown to a walk so far.
  mutable std::size_t visited = 0;

 private:
  const std::vector<Entry>& entries_;
};

// Lands `entries` under `folder` as a reader would: "1" or "0" per entry, then "!bad" for an
// entry found bad or "!system" for the std::system_error that ended the extraction. Each file's
// bytes go in pieces of 256 KiB, as the reader writes them.
std::string LandEach(files::FileSystem& files, const std::wstring& folder,
                     const std::vector<Entry>& entries,
                     files::Durability durability = files::Durability::kNone,
                     std::unique_ptr<files::WriteOutWorker> worker = files::MakeInlineWriteOut(),
                     const files::Extraction::Told& told = nullptr) {
  constexpr std::size_t kChunk = 256 * 1024;
  const ListPlan plan(entries);
  files::Extraction extraction(files, *worker, durability, plan, folder);
  std::string outcome;
  const auto write = [&](std::int32_t index) -> files::Written {
    const Entry& entry = entries[static_cast<std::size_t>(index)];
    if (entry.folder) return {extraction.MakeFolder(entry.Path(), 0), std::nullopt};
    if (entry.passed_over) return {};
    std::optional<files::NewFile> file = extraction.StartFile(entry.Path(), files::FileStamp{});
    if (!file) return {};
    for (std::size_t at = 0; at < entry.data.size(); at += kChunk) {
      file->Write(entry.data.data() + at, std::min(kChunk, entry.data.size() - at));
    }
    if (entry.bad) throw BadEntry{};
    return {true, std::move(*file)};
  };
  try {
    extraction.Run(0, static_cast<std::int32_t>(entries.size()), write,
                   [&](std::int32_t index, bool extracted) {
                     if (told) told(index, extracted);
                     outcome += outcome.empty() ? "" : " ";
                     outcome += extracted ? "1" : "0";
                   });
  } catch (const BadEntry&) {
    outcome += outcome.empty() ? "!bad" : " !bad";
  } catch (const std::system_error&) {
    outcome += outcome.empty() ? "!system" : " !system";
  }
  extraction.Sweep();
  return outcome;
}

struct Landings {
  std::string outcome;  // "", or "!bad" / "!system" for the failure that ended the extraction
  Steps steps;          // the file steps, each entry's outcome among them: "Landed <index> <0|1>"
};

// Lands `entries` in the folder F over a recording file system, with the written-out durability
// or as the file systems in `files` tell. The write-out thread's waits run where they are handed
// over, unless `worker` says otherwise.
Landings Land(const std::vector<Entry>& entries, const std::string& failing = "",
              std::unique_ptr<RecordingFiles> files = nullptr,
              files::Durability durability = files::Durability::kWriteOut,
              std::unique_ptr<files::WriteOutWorker> worker = files::MakeInlineWriteOut()) {
  auto owned = files ? std::move(files) : std::make_unique<RecordingFiles>();
  RecordingFiles& record = *owned;
  record.failing_step = failing;
  Landings run;
  const std::string outcome =
      LandEach(record, L"F", entries, durability, std::move(worker),
               [&](std::int32_t index, bool extracted) {
                 record.Record("Landed " + std::to_string(index) + " " + (extracted ? "1" : "0"));
               });
  const std::size_t failure = outcome.find('!');
  if (failure != std::string::npos) run.outcome = outcome.substr(failure);
  run.steps = record.steps;
  return run;
}

// A recording file system where no folder can be held open while the package is written: the
// files land one by one, each moved before or while the next is written.
std::unique_ptr<RecordingFiles> OneByOne() {
  auto files = std::make_unique<RecordingFiles>();
  files->folders_held_at_most = 0;
  return files;
}

// The steps with each run of one step, such as a large file's writes, given once.
Steps WithoutRepeats(Steps steps) {
  steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
  return steps;
}

constexpr std::uint64_t kMiB = 1024 * 1024;

// Entry k is stamped once it is written, and its write-out, close and move are handed to the
// write-out thread (here they run where they are handed over); it is told of only once entry
// k + 1 is written, and every entry is told of in order, a passed-over one too.
TEST(Extraction, EachFileLandsWhileTheNextIsWritten) {
  const Landings run = Land({{"a"}, {"b"}, {"c"}}, "", OneByOne());
  EXPECT_EQ(run.outcome, "");
  EXPECT_EQ(run.steps,
            (Steps{"Write F/a", "ApplyStamp F/a", "WriteOut F/a", "Move F/a", "Close F/a",
                   "Write F/b", "ApplyStamp F/b", "WriteOut F/b", "Move F/b", "Close F/b",
                   "Landed 0 1", "Write F/c", "ApplyStamp F/c", "WriteOut F/c", "Move F/c",
                   "Close F/c", "Landed 1 1", "Landed 2 1"}));

  const Landings passed_over =
      Land({{"a"}, {.path = "b", .passed_over = true}, {"c"}}, "", OneByOne());
  EXPECT_EQ(passed_over.outcome, "");
  EXPECT_EQ(passed_over.steps,
            (Steps{"Write F/a", "ApplyStamp F/a", "WriteOut F/a", "Move F/a", "Close F/a",
                   "Landed 0 1", "Landed 1 0", "Write F/c", "ApplyStamp F/c", "WriteOut F/c",
                   "Move F/c", "Close F/c", "Landed 2 1"}));
}

// Where the package fits beside the old install, every file is written, stamped, written out and
// let go of before the first is moved; then each is moved and told of in the package's order, a
// passed-over entry and a folder among them.
TEST(Extraction, EveryFileIsWrittenBeforeTheFirstMove) {
  const Landings run =
      Land({{"a"}, {.path = "b", .passed_over = true}, {.path = "d", .folder = true}, {"c"}});
  EXPECT_EQ(run.outcome, "");
  EXPECT_EQ(run.steps, (Steps{"Write F/a", "ApplyStamp F/a", "WriteOut F/a", "Park F/a",
                              "Write F/c", "ApplyStamp F/c", "WriteOut F/c", "Park F/c", "Move F/a",
                              "Landed 0 1", "Landed 1 0", "Landed 2 1", "Move F/c", "Landed 3 1"}));
}

// A reader may land a package one entry at a time (ExtractEntry): each landing walks its own part
// of the plan, not the whole package, or 20,000 files took 100 s where they took one.
TEST(Extraction, EntryByEntryWalksEachEntryAFewTimes) {
  const std::vector<Entry> entries(100, Entry{"a"});
  const ListPlan plan(entries);
  RecordingFiles files;
  const auto worker = files::MakeInlineWriteOut();
  files::Extraction extraction(files, *worker, files::Durability::kWriteOut, plan, L"F");
  for (std::int32_t i = 0; i < 100; ++i) {
    extraction.Run(
        i, i + 1,
        [&](std::int32_t) {
          return files::Written{true, extraction.StartFile(L"a", files::FileStamp{})};
        },
        [](std::int32_t, bool) {});
  }
  EXPECT_LT(plan.visited, 4 * entries.size());
}

// What no check foresaw, met while the package is written (a write, a file's write-out, its
// close, the last look at an old file), leaves the install as it was: no file moved, none told
// of, every temporary file and every folder that the update made taken away again, deepest
// first. A package found damaged half way is told as it always was: the files before the damage
// take their places, then the damage.
TEST(Extraction, AFailureBeforeTheFirstMoveLeavesTheInstallAsItWas) {
  const std::vector<Entry> entries = {{"a"}, {"new/deeper/b"}, {"c"}, {"d"}, {"e"}};
  struct Case {
    const char* failing;  // the step of file c that fails
    std::string outcome;
    Steps moves;  // the moves and outcomes, in order
  };
  const Case cases[] = {
      {"Write", "!system", {}},
      {"WriteOut", "!system", {}},
      {"Park", "!system", {}},
      {"OldFileAt", "!system", {}},
      {"bad", "!bad", {"Move F/a", "Landed 0 1", "Move F/new/deeper/b", "Landed 1 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    auto files = std::make_unique<RecordingFiles>();
    files->new_folders = {JoinPath({L"F", L"new"}), JoinPath({L"F", L"new", L"deeper"})};
    files->folders[JoinPath({L"F", L"new"})] = files::FolderAccess::kMissing;
    const std::string failing = std::string(c.failing) + " F/c";
    files->on_step = [failing](const std::string& step) {
      if (step == failing) throw std::system_error(std::make_error_code(std::errc::io_error));
    };
    if (std::string(c.failing) == "OldFileAt") {
      files->old_file_kinds[JoinPath({L"F", L"c"})] = files::OldFile::kFolder;
    }
    std::vector<Entry> run_entries = entries;
    if (std::string(c.failing) == "bad") run_entries[2].bad = true;
    const Landings run = Land(run_entries, "", std::move(files));
    EXPECT_EQ(run.outcome, c.outcome);
    Steps moves;
    for (const std::string& step : run.steps) {
      if (step.rfind("Move", 0) == 0 || step.rfind("Landed", 0) == 0) moves.push_back(step);
    }
    EXPECT_EQ(moves, c.moves);
    const auto discarded =
        std::count_if(run.steps.begin(), run.steps.end(),
                      [](const std::string& step) { return step.rfind("Discard", 0) == 0; });
    // The files written up to c's failure go; all five where the last look refuses c.
    EXPECT_EQ(discarded, c.outcome == "!bad" ? 1 : std::string(c.failing) == "OldFileAt" ? 5 : 3);
    const auto removed = std::find(run.steps.begin(), run.steps.end(), "RemoveFolder F/new/deeper");
    if (c.outcome == "!bad") {
      EXPECT_EQ(removed, run.steps.end());
    } else {
      ASSERT_NE(removed, run.steps.end());
      EXPECT_EQ(*(removed + 1), "RemoveFolder F/new");
    }
  }
}

// The write-out of entry k runs on a thread of its own while entry k + 1 is written: the wait
// for a's bytes below ends only once b has been written, which a write-out in line with the
// writes would wait for in vain.
TEST(Extraction, TheWriteOutThreadWaitsWhileTheNextFileIsWritten) {
  const auto gated = [](bool& seen_overlap) {
    auto files = OneByOne();
    auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto b_written = std::make_shared<bool>(false);
    files->on_step = [gate, b_written, &seen_overlap](const std::string& step) {
      std::unique_lock<std::mutex> hold(gate->first);
      if (step == "Write F/b") {
        *b_written = true;
        gate->second.notify_all();
      } else if (step == "WriteOut F/a") {
        seen_overlap =
            gate->second.wait_for(hold, std::chrono::seconds(2), [&] { return *b_written; });
      }
    };
    return files;
  };
  const std::vector<Entry> entries = {{"a"}, {"b"}};

  bool overlapped = false;
  const Landings run = Land(entries, "", gated(overlapped), files::Durability::kWriteOut,
                            files::MakeWriteOutThread());
  EXPECT_EQ(run.outcome, "");
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(run.steps.back(), "Landed 1 1");

  bool in_line_overlapped = true;
  Land(entries, "", gated(in_line_overlapped));
  EXPECT_FALSE(in_line_overlapped);
}

// A large file is flushed in pieces of 8 MiB as it is written, each piece handed over once it
// is written; a piece that cannot be written drops the file, and nothing takes its name, nor
// any file after it.
TEST(Extraction, ALargeFileIsWrittenOutInPieces) {
  const std::vector<Entry> entries = {{.path = "big", .data = std::string(17 * kMiB, 'x')}, {"c"}};
  const Landings run = Land(entries, "", OneByOne());
  EXPECT_EQ(run.outcome, "");
  EXPECT_EQ(WithoutRepeats(run.steps),
            (Steps{"Write F/big", "FlushPiece 0+8388608 F/big", "Write F/big",
                   "FlushPiece 8388608+8388608 F/big", "Write F/big", "ApplyStamp F/big",
                   "WriteOut F/big", "Move F/big", "Close F/big", "Write F/c", "ApplyStamp F/c",
                   "WriteOut F/c", "Move F/c", "Close F/c", "Landed 0 1", "Landed 1 1"}));

  const Landings failed = Land(entries, "FlushPiece 8388608+8388608", OneByOne());
  EXPECT_EQ(failed.outcome, "!system");
  EXPECT_EQ(std::count(failed.steps.begin(), failed.steps.end(), "Discard F/big"), 1);
  EXPECT_EQ(std::count(failed.steps.begin(), failed.steps.end(), "Move F/big"), 0);
  EXPECT_EQ(std::count(failed.steps.begin(), failed.steps.end(), "Move F/c"), 0);
}

// A failure at entry k + 1 still lands entry k and tells of it first, so that its log line comes
// before the failure's; a failure to land entry k ends the extraction there, as it would have
// had k landed at once: entry k + 1 is not landed (its handed-over steps are passed over) and
// its file goes too.
TEST(Extraction, AFailureComesAfterEveryEntryBeforeIt) {
  const Landings run = Land({{"a"}, {.path = "b", .bad = true}, {"c"}}, "", OneByOne());
  EXPECT_EQ(run.outcome, "!bad");
  EXPECT_EQ(run.steps, (Steps{"Write F/a", "ApplyStamp F/a", "WriteOut F/a", "Move F/a",
                              "Close F/a", "Write F/b", "Discard F/b", "Landed 0 1"}));

  for (const std::string failing : {"WriteOut", "Move"}) {
    SCOPED_TRACE(failing);
    const Landings failed = Land({{"a"}, {"b"}, {"c"}}, failing, OneByOne());
    EXPECT_EQ(failed.outcome, "!system");
    Steps expected = {"Write F/a", "ApplyStamp F/a", "WriteOut F/a", "Move F/a",   "Close F/a",
                      "Write F/b", "ApplyStamp F/b", "Discard F/a",  "Discard F/b"};
    expected.erase(expected.begin() + (failing == "WriteOut" ? 3 : 4), expected.begin() + 5);
    EXPECT_EQ(failed.steps, expected);
  }

  // A failure after a file's move (here its close) leaves the file new: it is told of first.
  const Landings after_move = Land({{"a"}, {"b"}}, "Close", OneByOne());
  EXPECT_EQ(after_move.outcome, "!system");
  EXPECT_EQ(after_move.steps,
            (Steps{"Write F/a", "ApplyStamp F/a", "WriteOut F/a", "Move F/a", "Close F/a",
                   "Write F/b", "ApplyStamp F/b", "Landed 0 1", "Discard F/b"}));
}

// A folder inside the extraction folder may be another file system, mounted there: its files
// are flushed on their own, since the log's flush carries only its own file system's, and the
// parent of a folder made there is flushed before a file in it is told of. The files beside the
// log are only written out.
TEST(Extraction, EachFolderTakesTheDurabilityOfItsOwnFileSystem) {
  ScopedFakeLog log;
  auto files = OneByOne();
  files->volumes[L"F"] = {.id = 1, .flush_commits_all = true, .free_bytes = 1 << 24};
  files->volumes[LogFileFolder()] = files->volumes[L"F"];
  files->volumes[JoinPath({L"F", L"sub"})] = {
      .id = 2, .flush_commits_all = true, .free_bytes = 1 << 24};
  files->new_folders = {JoinPath({L"F", L"sub", L"new"}), JoinPath({L"F", L"top"})};
  const Landings run = Land({{"a"}, {"sub/b"}, {"sub/new/c"}, {"top/d"}}, "", std::move(files),
                            files::Durability::kByLogFlush);
  EXPECT_EQ(run.outcome, "");
  EXPECT_EQ(run.steps, (Steps{"Write F/a",
                              "ApplyStamp F/a",
                              "WriteOut F/a",
                              "Move F/a",
                              "Close F/a",
                              "Write F/sub/b",
                              "ApplyStamp F/sub/b",
                              "Flush F/sub/b",
                              "Close F/sub/b",
                              "MoveDurably F/sub/b",
                              "Landed 0 1",
                              "MakeFolder F/sub/new",
                              "FlushFolder F/sub",
                              "Write F/sub/new/c",
                              "ApplyStamp F/sub/new/c",
                              "Flush F/sub/new/c",
                              "Close F/sub/new/c",
                              "MoveDurably F/sub/new/c",
                              "Landed 1 1",
                              "MakeFolder F/top",
                              "Write F/top/d",
                              "ApplyStamp F/top/d",
                              "WriteOut F/top/d",
                              "Move F/top/d",
                              "Close F/top/d",
                              "Landed 2 1",
                              "Landed 3 1"}));
}

// Each file system holds the files that land on it: one too full for its own files stops the
// package before any file is touched, whatever room the others have. Where the files fit only
// when each is moved before the next is written, they land so.
TEST(Extraction, EachFileSystemMustHoldItsOwnFiles) {
  const std::string kilobyte(1024, 'x');
  // What the check keeps beside sub's files: its margin of 1 MiB and a 64th of their data, and
  // two units for the folder that they are written into.
  constexpr std::uint64_t kBeside = (1 << 20) + 2048 / 64 + 2 * 1024;
  const auto files = [](std::uint64_t sub_free) {
    auto recording = std::make_unique<RecordingFiles>();
    recording->volumes[L"F"] = {.id = 1, .free_bytes = 1 << 24, .allocation_unit = 1024};
    recording->volumes[JoinPath({L"F", L"sub"})] = {
        .id = 2, .free_bytes = sub_free, .allocation_unit = 1024, .frees_replaced = true};
    recording->old_files[JoinPath({L"F", L"sub", L"b"})] = {.bytes = 1024, .inode = true};
    recording->old_files[JoinPath({L"F", L"sub", L"c"})] = {.bytes = 1024, .inode = true};
    return recording;
  };
  const std::vector<Entry> entries = {{.path = "a", .data = kilobyte},
                                      {.path = "sub/b", .data = kilobyte},
                                      {.path = "sub/c", .data = kilobyte}};

  const Landings too_full = Land(entries, "", files(kBeside + 1023));
  EXPECT_EQ(too_full.outcome, "!system");
  EXPECT_EQ(too_full.steps, Steps{});

  const Landings one_at_a_time = Land(entries, "", files(kBeside + 1024));
  EXPECT_EQ(one_at_a_time.outcome, "");
  EXPECT_EQ(
      one_at_a_time.steps,
      (Steps{"Write F/a", "ApplyStamp F/a", "WriteOut F/a", "Move F/a", "Close F/a", "Landed 0 1",
             "Write F/sub/b", "ApplyStamp F/sub/b", "WriteOut F/sub/b", "Move F/sub/b",
             "Close F/sub/b", "Landed 1 1", "Write F/sub/c", "ApplyStamp F/sub/c",
             "WriteOut F/sub/c", "Move F/sub/c", "Close F/sub/c", "Landed 2 1"}));
}

// What the pre-check finds stops the package before its first file: a refused name third of
// four writes nothing at all, where it wrote two files before.
TEST(Extraction, StopsBeforeItsFirstFile) {
  RecordingFiles files;
  files.names = {.rules = files::NameRules::kWindows, .longest = 255};
  EXPECT_EQ(LandEach(files, L"/t", {{"a.txt"}, {"b.txt"}, {"r<1>.txt"}, {"d.txt"}}), "!system");
  EXPECT_EQ(files.steps, Steps{});
}

// Once the extraction is done, the folders it wrote into and did not make are rid of the
// helper's leftovers of the package's files, and only of those, also after a failure: a file
// of the package that was never written counts, a file of another name does not, nor does a
// folder that the extraction made.
TEST(Extraction, SweepsTheLeftoversOfThePackagesFilesFromTheFoldersWrittenInto) {
  TempFolder temp;
  const auto out = temp.path() / "out";
  std::filesystem::create_directories(out / "sub");
  const std::vector<std::string> leftovers = {".a.txt.0123456789abcdef.tmp",
                                              ".later.txt.00000000deadbeef.old"};
  const std::vector<std::string> kept = {".other.txt.0123456789abcdef.tmp",
                                         "sub/.a.txt.0123456789abcdef.tmp"};
  for (const std::string& name : leftovers) WriteFileBytes(out / name, "left behind");
  for (const std::string& name : kept) WriteFileBytes(out / name, "not ours");
  auto files = files::MakeFileSystem();
  EXPECT_EQ(LandEach(*files, out.wstring(),
                     {{"a.txt"}, {"new/b.txt"}, {.path = "c.txt", .bad = true}, {"later.txt"}}),
            "1 1 !bad");
  for (const std::string& name : leftovers) EXPECT_FALSE(std::filesystem::exists(out / name));
  for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(out / name));
  EXPECT_EQ(ReadFileBytes(out / "a.txt"), "x");
  EXPECT_FALSE(std::filesystem::exists(out / "c.txt"));
}

// A real output file whose writes fail, as a disk that reports an I/O error.
class FailingOutput : public files::OutputFile {
 public:
  explicit FailingOutput(std::unique_ptr<files::OutputFile> real) : real_(std::move(real)) {}
  void Write(const void*, std::size_t) override {
    throw std::system_error(std::make_error_code(std::errc::io_error), "write");
  }
  bool ApplyStamp() override { return real_->ApplyStamp(); }
  void FlushPiece(std::uint64_t offset, std::uint64_t length) override {
    real_->FlushPiece(offset, length);
  }
  void WriteOut() override { real_->WriteOut(); }
  void Flush() override { real_->Flush(); }
  void Close() override { real_->Close(); }
  void MoveOverFinal(bool durable) override { real_->MoveOverFinal(durable); }
  void Park() override { real_->Park(); }
  bool Moved() const override { return real_->Moved(); }
  std::uint64_t Release() override { return real_->Release(); }

 private:
  std::unique_ptr<files::OutputFile> real_;
};

// The real file system, but for how much room its volume has.
class CrampedFiles : public files::FileSystem {
 public:
  explicit CrampedFiles(std::uint64_t free) : free_(free) {}
  files::NameRules Rules() const override { return real_->Rules(); }
  std::wstring AbsolutePath(const std::wstring& path) override { return real_->AbsolutePath(path); }
  std::wstring DecodeOemName(std::string_view bytes) override {
    return real_->DecodeOemName(bytes);
  }
  std::unique_ptr<files::PackageFile> OpenPackage(const std::wstring& path) override {
    return real_->OpenPackage(path);
  }
  files::OpenedFolder OpenFolder(const std::wstring& base, const std::wstring& relative, bool make,
                                 bool flush_made) override {
    return real_->OpenFolder(base, relative, make, flush_made);
  }
  void RemoveEmptyFolder(const std::wstring& base, const std::wstring& relative) override {
    real_->RemoveEmptyFolder(base, relative);
  }
  std::optional<std::size_t> FoldersHeldAtMost() override { return real_->FoldersHeldAtMost(); }
  bool SetFolderAttributes(const std::wstring& folder, std::uint32_t attributes) override {
    return real_->SetFolderAttributes(folder, attributes);
  }
  std::unique_ptr<files::OutputFile> CreateOutputFile(const std::wstring& path,
                                                      const files::FileStamp& stamp) override {
    return real_->CreateOutputFile(path, stamp);
  }
  std::unique_ptr<files::OutputFile> CreateOutputFileIn(
      const std::shared_ptr<files::Folder>& folder, const std::wstring& path,
      const files::FileStamp& stamp) override {
    auto output = real_->CreateOutputFileIn(folder, path, stamp);
    if (path.size() < failing_write.size() ||
        path.compare(path.size() - failing_write.size(), std::wstring::npos, failing_write) != 0 ||
        failing_write.empty()) {
      return output;
    }
    return std::make_unique<FailingOutput>(std::move(output));
  }
  // The file whose path ends so fails its first write with an I/O error.
  std::wstring failing_write;
  std::unique_ptr<files::OutputFile> TakeUpParked(const std::shared_ptr<files::Folder>& folder,
                                                  const std::wstring& path,
                                                  std::uint64_t number) override {
    return real_->TakeUpParked(folder, path, number);
  }
  std::vector<std::wstring> ListFiles(const std::wstring& folder) override {
    return real_->ListFiles(folder);
  }
  void RemoveLeftover(const std::wstring& folder, const std::wstring& name) override {
    real_->RemoveLeftover(folder, name);
  }
  std::unique_ptr<files::OutputFile> CopyToTemporary(const std::wstring& from,
                                                     const std::wstring& to) override {
    return real_->CopyToTemporary(from, to);
  }
  std::optional<files::VolumeFacts> VolumeOf(const std::wstring& folder) override {
    auto volume = real_->VolumeOf(folder);
    if (volume) volume->free_bytes = free_;
    return volume;
  }
  void FlushFolder(const std::wstring& folder) override { real_->FlushFolder(folder); }
  std::optional<files::OldFileSpace> SpaceOfOldFile(const std::wstring& path) override {
    return real_->SpaceOfOldFile(path);
  }
  files::NameLimits NamesIn(const std::wstring& folder) override { return real_->NamesIn(folder); }
  files::OldFile OldFileAt(const std::wstring& path) override { return real_->OldFileAt(path); }
  files::FolderAccess AccessTo(const std::wstring& folder) override {
    return real_->AccessTo(folder);
  }

 private:
  std::unique_ptr<files::FileSystem> real_ = files::MakeFileSystem();
  std::uint64_t free_;
};

// A package that cannot fit stops at its first entry, before any file is touched: the old
// install stays byte for byte, with nothing of the helper's beside it. The files it replaces
// count as room it will have.
TEST(Extraction, APackageThatCannotFitTouchesNoFile) {
  TempFolder temp;
  const std::string big(64 * 1024, 'n');
  const std::vector<Entry> entries = {{.path = "a.txt", .data = "new a"},
                                      {.path = "sub/big.bin", .data = big},
                                      {.path = "c.txt", .data = "new c"}};
  const auto target = temp.path() / "target";
  std::filesystem::create_directories(target / "sub");
  WriteFileBytes(target / "a.txt", "old a");
  WriteFileBytes(target / "sub/big.bin", std::string(64 * 1024, 'o'));

  const auto run = [&](std::uint64_t free) {
    CrampedFiles files(free);
    return LandEach(files, target.wstring(), entries);
  };
  // Three files and the largest again, less the two files replaced, and the check's margin of
  // 1 MiB: far more than 16 KiB on any file system, far less than 4 MiB.
  EXPECT_EQ(run(16 * 1024), "!system");
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::recursive_directory_iterator(target)) {
    names.push_back(item.path().lexically_relative(target).generic_string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub", "sub/big.bin"}));
  EXPECT_EQ(ReadFileBytes(target / "a.txt"), "old a");
  EXPECT_EQ(ReadFileBytes(target / "sub/big.bin"), std::string(64 * 1024, 'o'));

  EXPECT_EQ(run(4 * kMiB), "1 1 1");
  EXPECT_EQ(ReadFileBytes(target / "sub/big.bin"), big);
}

// An old file's space is counted as room only when replacing it surely gives it back: not when
// another name still holds its blocks (a hard-linked backup of the install), not the holes of a
// sparse file, nor when the old file is a symbolic link to a file elsewhere. Each package writes
// two files of 4 MiB over two old ones of 4 MiB with 6 MiB free: one at a time, each fits in the
// space its old file freed. The Linux rules: under Wine no replaced file counts as room (what lies
// under a drive is not known), and the Windows body's rules are shown in its own test.
TEST(Extraction, OnlyTheSpaceThatSurelyComesBackCountsAsRoom) {
  if (files::MakeFileSystem()->Rules() == files::NameRules::kWindows) {
    GTEST_SKIP() << "the Linux file systems' rules";
  }
  constexpr std::uint64_t kSize = 4 * kMiB;
  struct Case {
    const char* what;
    // Makes the old file at `at`, with `elsewhere` a folder outside the target.
    void (*plant)(const std::filesystem::path& at, const std::filesystem::path& elsewhere);
    const char* outcome;
  };
  const Case cases[] = {
      {"a file with one name",
       [](const std::filesystem::path& at, const std::filesystem::path&) {
         WriteFileBytes(at, std::string(kSize, 'o'));
       },
       "1 1"},
      {"a file with a second name outside the target",
       [](const std::filesystem::path& at, const std::filesystem::path& elsewhere) {
         WriteFileBytes(at, std::string(kSize, 'o'));
         std::filesystem::create_hard_link(at, elsewhere / at.filename());
       },
       "!system"},
      {"a sparse file that holds no block",
       [](const std::filesystem::path& at, const std::filesystem::path&) {
         WriteFileBytes(at, "");
         std::filesystem::resize_file(at, kSize);
       },
       "!system"},
      {"a symbolic link to a file outside the target",
       [](const std::filesystem::path& at, const std::filesystem::path& elsewhere) {
         WriteFileBytes(elsewhere / at.filename(), std::string(kSize, 'o'));
         std::filesystem::create_symlink(elsewhere / at.filename(), at);
       },
       "!system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    const std::string fresh(kSize, 'n');
    const auto target = temp.path() / "target";
    const auto elsewhere = temp.path() / "elsewhere";
    std::filesystem::create_directories(target);
    std::filesystem::create_directories(elsewhere);
    c.plant(target / "a.bin", elsewhere);
    c.plant(target / "b.bin", elsewhere);
    const std::string old = ReadFileBytes(target / "a.bin");
    CrampedFiles files(6 * kMiB);
    EXPECT_EQ(LandEach(files, target.wstring(),
                       {{.path = "a.bin", .data = fresh}, {.path = "b.bin", .data = fresh}}),
              c.outcome);
    if (std::string(c.outcome) == "!system") {
      EXPECT_TRUE(ReadFileBytes(target / "a.bin") == old);
    }
  }
}

// An I/O error third of four files, with room for the whole package beside the old install: the
// old install stays byte for byte, with no temporary file and no folder of the update's left.
TEST(Extraction, AnIOErrorHalfWayLeavesTheOldInstallWhole) {
  TempFolder temp;
  const auto target = temp.path() / "target";
  std::filesystem::create_directories(target / "sub");
  WriteFileBytes(target / "a.txt", "old a");
  WriteFileBytes(target / "sub" / "c.txt", "old c");
  const std::vector<Entry> entries = {{.path = "a.txt", .data = "new a"},
                                      {.path = "new/deeper/b.txt", .data = "new b"},
                                      {.path = "sub/c.txt", .data = "new c"},
                                      {.path = "d.txt", .data = "new d"}};
  for (const files::Durability durability :
       {files::Durability::kNone, files::Durability::kFlushEachFile}) {
    CrampedFiles files(1ull << 30);
    files.failing_write = JoinPath({L"sub", L"c.txt"});
    EXPECT_EQ(LandEach(files, target.wstring(), entries, durability, files::MakeWriteOutThread()),
              "!system");
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::recursive_directory_iterator(target)) {
      names.push_back(item.path().lexically_relative(target).generic_string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub", "sub/c.txt"}));
    EXPECT_EQ(ReadFileBytes(target / "a.txt"), "old a");
    EXPECT_EQ(ReadFileBytes(target / "sub" / "c.txt"), "old c");
  }
}

}  // namespace
}  // namespace vandrel::testing
