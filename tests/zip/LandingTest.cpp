#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "files/RecordingFiles.h"
#include "files/WriteOrder.h"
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

// Extracts every entry of `spec` with the written-out durability.
Landings Extract(const ZipSpec& spec, const std::string& failing = "") {
  TempFolder temp;
  WriteFileBytes(temp.path() / "p.zip", BuildZip(spec));
  auto owned = std::make_unique<RecordingFiles>();
  RecordingFiles& record = *owned;
  record.failing_step = failing;
  auto reader = zip::MakeZipReader(std::move(owned), zip::MakeDefaultInflater(),
                                   files::Durability::kWriteOut);
  reader->Open((temp.path() / "p.zip").wstring());
  Landings run;
  try {
    reader->ExtractEntries(L"F", [&](std::int32_t index, bool extracted) {
      record.steps.push_back("Landed " + std::to_string(index) + " " + (extracted ? "1" : "0"));
    });
  } catch (const CZipException& failure) {
    run.outcome = "!" + std::to_string(failure.cause());
  } catch (const std::system_error&) {
    run.outcome = "!system";
  }
  run.steps = record.steps;
  return run;
}

// Entry k's write-out runs while entry k + 1 is written; k is moved, and told of, only then, and
// every entry is told of in order, a passed-over one too.
TEST(Landing, EachFileLandsWhileTheNextIsWritten) {
  const Landings run = Extract({.entries = {Stored("a"), Stored("b"), Stored("c")}});
  EXPECT_EQ(run.outcome, "");
  EXPECT_EQ(run.steps,
            (Steps{"Write F/a",      "StartWriteOut F/a", "Write F/b",         "StartWriteOut F/b",
                   "ApplyStamp F/a", "WriteOut F/a",      "Close F/a",         "Move F/a",
                   "Landed 0 1",     "Write F/c",         "StartWriteOut F/c", "ApplyStamp F/b",
                   "WriteOut F/b",   "Close F/b",         "Move F/b",          "Landed 1 1",
                   "ApplyStamp F/c", "WriteOut F/c",      "Close F/c",         "Move F/c",
                   "Landed 2 1"}));

  ZipEntrySpec encrypted = Stored("b");
  encrypted.flags = 1;
  const Landings passed_over = Extract({.entries = {Stored("a"), encrypted, Stored("c")}});
  EXPECT_EQ(passed_over.outcome, "");
  EXPECT_EQ(passed_over.steps,
            (Steps{"Write F/a", "StartWriteOut F/a", "ApplyStamp F/a", "WriteOut F/a", "Close F/a",
                   "Move F/a", "Landed 0 1", "Landed 1 0", "Write F/c", "StartWriteOut F/c",
                   "ApplyStamp F/c", "WriteOut F/c", "Close F/c", "Move F/c", "Landed 2 1"}));
}

// A failure at entry k + 1 still lands entry k and tells of it first, so that its log line comes
// before the failure's; a failure to land entry k ends the extraction there, as it would have
// had k landed at once, and entry k + 1's file goes too.
TEST(Landing, AFailureComesAfterEveryEntryBeforeIt) {
  ZipEntrySpec bad_crc = Stored("b");
  bad_crc.crc = 0x12345678;
  const Landings run = Extract({.entries = {Stored("a"), bad_crc, Stored("c")}});
  EXPECT_EQ(run.outcome, "!11");
  EXPECT_EQ(run.steps,
            (Steps{"Write F/a", "StartWriteOut F/a", "Write F/b", "Discard F/b", "ApplyStamp F/a",
                   "WriteOut F/a", "Close F/a", "Move F/a", "Landed 0 1"}));

  const Landings failed_move =
      Extract({.entries = {Stored("a"), Stored("b"), Stored("c")}}, "Move");
  EXPECT_EQ(failed_move.outcome, "!system");
  EXPECT_EQ(failed_move.steps, (Steps{"Write F/a", "StartWriteOut F/a", "Write F/b",
                                      "StartWriteOut F/b", "ApplyStamp F/a", "WriteOut F/a",
                                      "Close F/a", "Move F/a", "Discard F/a", "Discard F/b"}));
}

}  // namespace
}  // namespace vandrel::testing
