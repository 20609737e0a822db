#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "fakes/FakeLog.h"
#include "files/RecordingFiles.h"
#include "files/WriteOrder.h"
#include "files/WriteOutThread.h"
#include "platform/RealPlatform.h"
#include "zip/ZipBuilder.h"
#include "zip/ZipReaderImpl.h"
#include "zip/ZipTestSupport.h"

namespace vandrel::testing {
namespace {

using Steps = std::vector<std::string>;

ZipEntrySpec Stored(std::string name) {
  return {.name = std::move(name), .data = "x", .method = 0};
}

struct Landings {
  std::string outcome;  // "", or "!N" / "!system" for the failure that ended the extraction
  Steps steps;          // the file steps, each entry's outcome among them: "Landed <index> <0|1>"
};

// Extracts every entry of `spec` into the folder F, with the written-out durability or as the
// file systems in `files` tell. The write-out thread's waits run where they are handed over,
// unless `worker` says otherwise.
Landings Extract(const ZipSpec& spec, const std::string& failing = "",
                 std::unique_ptr<RecordingFiles> files = nullptr,
                 files::Durability durability = files::Durability::kWriteOut,
                 std::unique_ptr<files::WriteOutWorker> worker = files::MakeInlineWriteOut()) {
  TempFolder temp;
  WriteFileBytes(temp.path() / "p.zip", BuildZip(spec));
  auto owned = files ? std::move(files) : std::make_unique<RecordingFiles>();
  RecordingFiles& record = *owned;
  record.failing_step = failing;
  auto reader = zip::MakeZipReader(std::move(owned), zip::MakeDefaultInflater(), durability,
                                   std::move(worker));
  reader->Open((temp.path() / "p.zip").wstring());
  Landings run;
  try {
    reader->ExtractEntries(L"F", [&](std::int32_t index, bool extracted) {
      record.Record("Landed " + std::to_string(index) + " " + (extracted ? "1" : "0"));
    });
  } catch (const CZipException& failure) {
    run.outcome = "!" + std::to_string(failure.cause());
  } catch (const std::system_error&) {
    run.outcome = "!system";
  }
  run.steps = record.steps;
  return run;
}

// The steps with each run of one step, such as a large file's writes, given once.
Steps WithoutRepeats(Steps steps) {
  steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
  return steps;
}

// Entry k is stamped once it is written, and its write-out, close and move are handed to the
// write-out thread (here they run where they are handed over); it is told of only once entry
// k + 1 is written, and every entry is told of in order, a passed-over one too.
TEST(Landing, EachFileLandsWhileTheNextIsWritten) {
  const Landings run = Extract({.entries = {Stored("a"), Stored("b"), Stored("c")}});
  EXPECT_EQ(run.outcome, "");
  EXPECT_EQ(run.steps,
            (Steps{"Write F/a", "ApplyStamp F/a", "WriteOut F/a", "Move F/a", "Close F/a",
                   "Write F/b", "ApplyStamp F/b", "WriteOut F/b", "Move F/b", "Close F/b",
                   "Landed 0 1", "Write F/c", "ApplyStamp F/c", "WriteOut F/c", "Move F/c",
                   "Close F/c", "Landed 1 1", "Landed 2 1"}));

  ZipEntrySpec encrypted = Stored("b");
  encrypted.flags = 1;
  const Landings passed_over = Extract({.entries = {Stored("a"), encrypted, Stored("c")}});
  EXPECT_EQ(passed_over.outcome, "");
  EXPECT_EQ(passed_over.steps,
            (Steps{"Write F/a", "ApplyStamp F/a", "WriteOut F/a", "Move F/a", "Close F/a",
                   "Landed 0 1", "Landed 1 0", "Write F/c", "ApplyStamp F/c", "WriteOut F/c",
                   "Move F/c", "Close F/c", "Landed 2 1"}));
}

// The write-out of entry k runs on a thread of its own while entry k + 1 is written: the wait
// for a's bytes below ends only once b has been written, which a write-out in line with the
// writes would wait for in vain.
TEST(Landing, TheWriteOutThreadWaitsWhileTheNextFileIsWritten) {
  const auto gated = [](bool& seen_overlap) {
    auto files = std::make_unique<RecordingFiles>();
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
  const ZipSpec spec{.entries = {Stored("a"), Stored("b")}};

  bool overlapped = false;
  const Landings run = Extract(spec, "", gated(overlapped), files::Durability::kWriteOut,
                               files::MakeWriteOutThread());
  EXPECT_EQ(run.outcome, "");
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(run.steps.back(), "Landed 1 1");

  bool in_line_overlapped = true;
  Extract(spec, "", gated(in_line_overlapped));
  EXPECT_FALSE(in_line_overlapped);
}

// A large file is flushed in pieces of 8 MiB as it is written, each piece handed over once it
// is written; a piece that cannot be written drops the file, and nothing takes its name, nor
// any file after it.
TEST(Landing, ALargeFileIsWrittenOutInPieces) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const ZipSpec spec{
      .entries = {{.name = "big", .data = std::string(17 * kMiB, 'x'), .method = 0}, Stored("c")}};
  const Landings run = Extract(spec);
  EXPECT_EQ(run.outcome, "");
  EXPECT_EQ(WithoutRepeats(run.steps),
            (Steps{"Write F/big", "FlushPiece 0+8388608 F/big", "Write F/big",
                   "FlushPiece 8388608+8388608 F/big", "Write F/big", "ApplyStamp F/big",
                   "WriteOut F/big", "Move F/big", "Close F/big", "Write F/c", "ApplyStamp F/c",
                   "WriteOut F/c", "Move F/c", "Close F/c", "Landed 0 1", "Landed 1 1"}));

  const Landings failed = Extract(spec, "FlushPiece 8388608+8388608");
  EXPECT_EQ(failed.outcome, "!system");
  EXPECT_EQ(std::count(failed.steps.begin(), failed.steps.end(), "Discard F/big"), 1);
  EXPECT_EQ(std::count(failed.steps.begin(), failed.steps.end(), "Move F/big"), 0);
  EXPECT_EQ(std::count(failed.steps.begin(), failed.steps.end(), "Move F/c"), 0);
}

// A failure at entry k + 1 still lands entry k and tells of it first, so that its log line comes
// before the failure's; a failure to land entry k ends the extraction there, as it would have
// had k landed at once: entry k + 1 is not landed (its handed-over steps are passed over) and
// its file goes too.
TEST(Landing, AFailureComesAfterEveryEntryBeforeIt) {
  ZipEntrySpec bad_crc = Stored("b");
  bad_crc.crc = 0x12345678;
  const Landings run = Extract({.entries = {Stored("a"), bad_crc, Stored("c")}});
  EXPECT_EQ(run.outcome, "!11");
  EXPECT_EQ(run.steps, (Steps{"Write F/a", "ApplyStamp F/a", "WriteOut F/a", "Move F/a",
                              "Close F/a", "Write F/b", "Discard F/b", "Landed 0 1"}));

  for (const std::string failing : {"WriteOut", "Move"}) {
    SCOPED_TRACE(failing);
    const Landings failed = Extract({.entries = {Stored("a"), Stored("b"), Stored("c")}}, failing);
    EXPECT_EQ(failed.outcome, "!system");
    Steps expected = {"Write F/a", "ApplyStamp F/a", "WriteOut F/a", "Move F/a",   "Close F/a",
                      "Write F/b", "ApplyStamp F/b", "Discard F/a",  "Discard F/b"};
    expected.erase(expected.begin() + (failing == "WriteOut" ? 3 : 4), expected.begin() + 5);
    EXPECT_EQ(failed.steps, expected);
  }
}

// A folder inside the extraction folder may be another file system, mounted there: its files
// are flushed on their own, since the log's flush carries only its own file system's, and the
// parent of a folder made there is flushed before a file in it is told of. The files beside the
// log are only written out.
TEST(Landing, EachFolderTakesTheDurabilityOfItsOwnFileSystem) {
  ScopedFakeLog log;
  auto files = std::make_unique<RecordingFiles>();
  files->volumes[L"F"] = {.id = 1, .flush_commits_all = true, .free_bytes = 1 << 24};
  files->volumes[LogFileFolder()] = files->volumes[L"F"];
  files->volumes[JoinPath({L"F", L"sub"})] = {
      .id = 2, .flush_commits_all = true, .free_bytes = 1 << 24};
  files->new_folders = {JoinPath({L"F", L"sub", L"new"}), JoinPath({L"F", L"top"})};
  const Landings run =
      Extract({.entries = {Stored("a"), Stored("sub/b"), Stored("sub/new/c"), Stored("top/d")}}, "",
              std::move(files), files::Durability::kByLogFlush);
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
TEST(Landing, EachFileSystemMustHoldItsOwnFiles) {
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
  const ZipSpec spec{.entries = {{.name = "a", .data = kilobyte, .method = 0},
                                 {.name = "sub/b", .data = kilobyte, .method = 0},
                                 {.name = "sub/c", .data = kilobyte, .method = 0}}};

  const Landings too_full = Extract(spec, "", files(kBeside + 1023));
  EXPECT_EQ(too_full.outcome, "!system");
  EXPECT_EQ(too_full.steps, Steps{});

  const Landings one_at_a_time = Extract(spec, "", files(kBeside + 1024));
  EXPECT_EQ(one_at_a_time.outcome, "");
  EXPECT_EQ(
      one_at_a_time.steps,
      (Steps{"Write F/a", "ApplyStamp F/a", "WriteOut F/a", "Move F/a", "Close F/a", "Landed 0 1",
             "Write F/sub/b", "ApplyStamp F/sub/b", "WriteOut F/sub/b", "Move F/sub/b",
             "Close F/sub/b", "Landed 1 1", "Write F/sub/c", "ApplyStamp F/sub/c",
             "WriteOut F/sub/c", "Move F/sub/c", "Close F/sub/c", "Landed 2 1"}));
}

}  // namespace
}  // namespace vandrel::testing
