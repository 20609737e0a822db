#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "files/RecordingFiles.h"
#include "files/WriteOrder.h"

namespace vandrel::files {
namespace {

using testing::RecordingFiles;
using Steps = std::vector<std::string>;

// The bytes reach the disk before the move that names them, and nothing after the move but the
// move's own flush; the cheap way leaves the disk's cache to the log line's flush.
TEST(WriteOrder, EachDurabilityTakesItsStepsInOrder) {
  struct Case {
    Durability durability;
    Steps steps;
  };
  const Case cases[] = {
      {Durability::kNone, {"ApplyStamp a", "Move a", "Close a"}},
      {Durability::kWriteOut, {"ApplyStamp a", "WriteOut a", "Move a", "Close a"}},
      {Durability::kFlushEachFile, {"ApplyStamp a", "Flush a", "Close a", "MoveDurably a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.durability));
    RecordingFiles files;
    EXPECT_TRUE(FinishFile(*files.CreateOutputFile(L"a", {}), c.durability));
    EXPECT_EQ(files.steps, c.steps);
  }
}

// A file whose bytes cannot be written out never takes the final name: it is dropped where it
// lies, and the failure goes up.
TEST(WriteOrder, AFailedStepBeforeTheMoveDropsTheFile) {
  struct Case {
    Durability durability;
    const char* failing;
  };
  const Case cases[] = {
      {Durability::kWriteOut, "WriteOut"},         {Durability::kWriteOut, "Move"},
      {Durability::kFlushEachFile, "Flush"},       {Durability::kFlushEachFile, "Close"},
      {Durability::kFlushEachFile, "MoveDurably"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    RecordingFiles files;
    files.failing_step = c.failing;
    EXPECT_THROW(FinishFile(*files.CreateOutputFile(L"a", {}), c.durability), std::system_error);
    EXPECT_EQ(files.steps.back(), "Discard a");
  }
}

TEST(WriteOrder, TheLogFlushCarriesOnlyFilesOnItsOwnJournaledFileSystem) {
  const files::VolumeFacts ext4{.id = 1, .flush_commits_all = true};
  const files::VolumeFacts other_ext4{.id = 2, .flush_commits_all = true};
  const files::VolumeFacts btrfs{.id = 3, .flush_commits_all = false};
  struct Case {
    const char* what;
    Durability rule;
    std::optional<files::VolumeFacts> target, log;
    Durability expected;
  };
  const Case cases[] = {
      {"log beside the target", Durability::kByLogFlush, ext4, ext4, Durability::kWriteOut},
      {"log elsewhere", Durability::kByLogFlush, ext4, other_ext4, Durability::kFlushEachFile},
      {"file system of per-file commits", Durability::kByLogFlush, btrfs, btrfs,
       Durability::kFlushEachFile},
      {"no log, or the log's file system unknown", Durability::kByLogFlush, ext4, std::nullopt,
       Durability::kFlushEachFile},
      {"target unknown", Durability::kByLogFlush, std::nullopt, ext4, Durability::kFlushEachFile},
      {"log's file system not journaled in order", Durability::kByLogFlush, ext4,
       files::VolumeFacts{.id = 1, .flush_commits_all = false}, Durability::kFlushEachFile},
      {"fixed", Durability::kNone, btrfs, other_ext4, Durability::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DurabilityFor(c.rule, c.target, c.log), c.expected);
  }
}

// The package is deleted once the copy says yes, and no log line follows to carry the copy: it
// is flushed, and its move too, before the answer; a failed step says no.
TEST(WriteOrder, ACopyIsOnTheDiskUnderItsNameBeforeItSaysSo) {
  RecordingFiles files;
  EXPECT_TRUE(ReplaceWithCopy(files, L"package", L"dir/target", L'/'));
  EXPECT_EQ(files.steps, (Steps{"Copy package", "ApplyStamp dir/target", "Flush dir/target",
                                "Close dir/target", "MoveDurably dir/target"}));

  for (const std::string failing : {"Copy", "Flush", "MoveDurably"}) {
    SCOPED_TRACE(failing);
    RecordingFiles failed;
    failed.failing_step = failing;
    EXPECT_FALSE(ReplaceWithCopy(failed, L"package", L"dir/target", L'/'));
  }
}

}  // namespace
}  // namespace vandrel::files
