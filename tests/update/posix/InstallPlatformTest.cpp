// The Linux body of the install worker's operations, on real files and processes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/RealPlatform.h"
#include "platform/posix/Update.h"

namespace vandrel {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, closed at the end of its statement, so the bytes are written before
// the mode is set. That order lets a test make read-only files, and setting the mode explicitly
// keeps the umask out of it.
void WriteFile(const fs::path& path, const std::string& bytes, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// checks that the file is there.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Polls at most 100 times with 50 ms between, so about five seconds, for files written by
// processes that the test does not wait for. The result is taken from a last look at the file.
bool WaitForFile(const fs::path& path) {
  for (int i = 0; i < 100 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fs::exists(path);
}

// The old target holds 19 bytes and the new one 11, so a copy that wrote over the start without
// cutting the rest would show. The modes differ as well, 0740 against 0600, so the target's old
// permissions cannot pass for the source's.
TEST(PosixInstallPlatform, CopyReplacesTheTargetWithTheSourcesBytesAndPermissionBits) {
  testing::TempFolder temp;
  posix::InstallPlatform platform;
  const fs::path source = temp.path() / "new";
  const fs::path target = temp.path() / "old";
  WriteFile(source, "new program", fs::perms::owner_all | fs::perms::group_read);
  WriteFile(target, "old program, longer", fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_TRUE(platform.CopyReplacing(source.wstring(), target.wstring()));
  EXPECT_EQ(ReadFile(target), "new program");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_all | fs::perms::group_read);
  EXPECT_TRUE(fs::exists(source));

  // The umask takes its bits away from the package's, as from any file the user makes.
  fs::permissions(source, fs::perms::all);
  // With a umask of 022, 0777 becomes 0755. The umask belongs to the whole process, so it is put
  // back right after the copy.
  const mode_t previous = ::umask(022);
  EXPECT_TRUE(platform.CopyReplacing(source.wstring(), target.wstring()));
  ::umask(previous);
  EXPECT_EQ(fs::status(target).permissions(),
            fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));

  // Failures leave nothing behind: no source, no folder for the target.
  EXPECT_FALSE(platform.CopyReplacing((temp.path() / "none").wstring(), target.wstring()));
  // The parent folder "no/dir" does not exist, and the copy must fail rather than create it.
  EXPECT_FALSE(platform.CopyReplacing(source.wstring(), (temp.path() / "no/dir/t").wstring()));
  EXPECT_EQ(ReadFile(target), "new program");
  // Only "new" and "old" may be left: neither a temporary file from the copies nor the folder
  // "no".
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 2);
}

// One file, however named; two files, however alike, are two.
TEST(PosixInstallPlatform, SameFileComparesTheFilesNotTheirNames) {
  testing::TempFolder temp;
  posix::InstallPlatform platform;
  const fs::path program = temp.path() / "program";
  const fs::path copy = temp.path() / "copy";
  WriteFile(program, "program", fs::perms::owner_all);
  WriteFile(copy, "program", fs::perms::owner_all);
  fs::create_hard_link(program, temp.path() / "hard link");
  // The link's text is relative and is resolved from the folder that holds the link, not from the
  // test's current directory.
  fs::create_symlink("program", temp.path() / "symlink");
  // Needed by the path "dir/../program", which resolves only while "dir" exists.
  fs::create_directory(temp.path() / "dir");
  // Equal bytes do not make two files one, as the copy shows, and equal names are not enough
  // either: a missing file is not the same as itself.
  const struct {
    fs::path a, b;
    bool same;
  } cases[] = {
      {program, program, true},
      {temp.path() / "dir" / ".." / "program", program, true},
      {temp.path() / "hard link", program, true},
      {program, temp.path() / "symlink", true},
      {copy, program, false},
      {temp.path() / "missing", temp.path() / "missing", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform.SameFile(c.a.wstring(), c.b.wstring()), c.same) << c.a << " " << c.b;
  }
}

// The copy goes through the helper's own temporary name beside the target, and the temporary
// files that killed copies left there are swept; nothing else beside the target is touched.
// Who may have written what a post-install step goes through: only the user and root may own it,
// and neither its group nor others may write to it.
TEST(PosixForeignWriter, TrustsTheUsersAndRootsOwnFilesThatNoOneElseMayWrite) {
  // The user is passed in rather than taken from the process, so the result does not depend on who
  // runs the tests.
  const uid_t user = 1000;
  // The bits that count are 022, write for group and others: 0775 has 020, 0646 has 002, and 0755
  // has neither. Setuid on 04755 does no harm, and the sticky bit on 01777 gives no exemption.
  // Links with mode 0777 are reported as links, so the type is judged before the mode. An empty
  // reason means no objection.
  const struct {
    uid_t owner;
    mode_t mode;
    const char* why;
  } cases[] = {
      {1000, S_IFREG | 0755, ""},
      {1000, S_IFREG | 0700, ""},
      {0, S_IFDIR | 0755, ""},
      {1000, S_IFDIR | 04755, ""},
      {1001, S_IFREG | 0755, "is owned by user 1001, not by user 1000 or root"},
      {1001, S_IFDIR | 0700, "is owned by user 1001, not by user 1000 or root"},
      {1000, S_IFREG | 0775, "has mode 0775: other users may write to it"},
      {1000, S_IFREG | 0646, "has mode 0646: other users may write to it"},
      {0, S_IFDIR | 01777, "has mode 1777: other users may write to it"},
      {1000, S_IFDIR | 02770, "has mode 2770: other users may write to it"},
      {1000, S_IFLNK | 0777, "is a symbolic link"},
      {0, S_IFLNK | 0777, "is a symbolic link"},
  };
  for (const auto& c : cases) {
    struct stat info {};
    info.st_uid = c.owner;
    info.st_mode = c.mode;
    EXPECT_EQ(posix::ForeignWriter(info, user), c.why) << c.owner << " " << std::oct << c.mode;
  }
}

// FindStep on real files: each place from the folder down to the step is looked at, the step's
// own name is not followed, and a step that is not there is absent, whatever the folders.
TEST(PosixInstallPlatform, FindStepLooksAtEachPlaceFromTheFolderDownToTheStep) {
  using Kind = platform::FoundStep::Kind;
  // Absence wins over refusal: with Temp open to all, an existing batch is refused but a missing
  // one is merely absent. The reason names the first place that fails on the way down, so an open
  // target is reported rather than the batch below it.
  const struct {
    const char* name;
    const char* changed;  // chmod 0777 of this place under the target, or "link"
    const char* step;
    Kind kind;
    const char* why;  // after the target's path
  } cases[] = {
      {"own steps", "", "Temp/PostScript.bat", Kind::kTrusted, ""},
      {"no batch", "", "Temp/Other.bat", Kind::kAbsent, ""},
      {"target open to all", ".", "Temp/PostScript.bat", Kind::kRefused,
       " has mode 0777: other users may write to it"},
      {"Temp open to all", "Temp", "Temp/PostScript.bat", Kind::kRefused,
       "/Temp has mode 0777: other users may write to it"},
      {"Temp open to all, no batch", "Temp", "Temp/Other.bat", Kind::kAbsent, ""},
      {"batch open to all", "Temp/PostScript.bat", "Temp/PostScript.bat", Kind::kRefused,
       "/Temp/PostScript.bat has mode 0777: other users may write to it"},
      {"repair tool a link", "link", "RepairTool.exe", Kind::kRefused,
       "/RepairTool.exe is a symbolic link"},
      {"Temp a link", "link", "Temp/PostScript.bat", Kind::kRefused, "/Temp is a symbolic link"},
  };
  for (const auto& c : cases) {
    testing::TempFolder temp;
    const fs::path target = temp.path() / "target";
    fs::create_directories(target / "Temp");
    // Set explicitly, as a umask such as 002 would leave the new folders writable by their group
    // and every case would be refused.
    fs::permissions(target, fs::perms::owner_all);
    fs::permissions(target / "Temp", fs::perms::owner_all);
    WriteFile(target / "Temp" / "PostScript.bat", "exit 0\n", fs::perms::owner_all);
    WriteFile(target / "tool", "#!/bin/sh\n", fs::perms::owner_all);
    // Makes both links at once; the step asked for decides which one is met. Temp is moved aside
    // first, so the batch still exists behind the link and a refusal cannot be mistaken for
    // absence.
    if (std::string(c.changed) == "link") {
      fs::rename(target / "Temp", target / "RealTemp");
      fs::create_directory_symlink("RealTemp", target / "Temp");
      fs::create_symlink("tool", target / "RepairTool.exe");
    } else if (*c.changed != '\0') {
      // For "." this is the target folder itself.
      fs::permissions(target / c.changed, fs::perms::all);
    }
    posix::InstallPlatform platform;
    const platform::FoundStep found =
        platform.FindStep(target.wstring(), fs::path(c.step).wstring());
    EXPECT_EQ(found.kind, c.kind) << c.name;
    // The reason begins with the full path of the offending place, so the target's path is put in
    // front of the table's text. For the other kinds it must be empty.
    const std::wstring why =
        c.kind == Kind::kRefused ? target.wstring() + fs::path(c.why).wstring() : L"";
    EXPECT_EQ(found.why, why) << c.name;
  }
}

TEST(PosixInstallPlatform, CopySweepsTheLeftoversOfEarlierCopies) {
  testing::TempFolder temp;
  posix::InstallPlatform platform;
  const fs::path source = temp.path() / "new";
  const fs::path target = temp.path() / "app";
  WriteFile(source, "new program", fs::perms::owner_all);
  // Swept names are a dot, the target's name, 16 hexadecimal digits and .tmp or .old. The others
  // each miss one part: another ending, the source's name instead of the target's, or no leading
  // dot.
  const std::vector<std::string> leftovers = {".app.0123456789abcdef.tmp",
                                              ".app.00000000deadbeef.old"};
  const std::vector<std::string> others = {".app.0123456789abcdef.bak", ".new.0123456789abcdef.tmp",
                                           "app.0123456789abcdef.tmp"};
  // Read-only files can still be swept, since on POSIX removing a name needs write permission on
  // the folder, not on the file.
  for (const auto& name : leftovers) WriteFile(temp.path() / name, "left", fs::perms::owner_read);
  for (const auto& name : others) WriteFile(temp.path() / name, "other", fs::perms::owner_read);

  EXPECT_TRUE(platform.CopyReplacing(source.wstring(), target.wstring()));
  EXPECT_EQ(ReadFile(target), "new program");
  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(temp.path() / name)) << name;
  for (const auto& name : others) EXPECT_EQ(ReadFile(temp.path() / name), "other") << name;
}

TEST(PosixInstallPlatform, RunBatchWaitsForTheBatchButNoLongerThanTheBound) {
  testing::TempFolder temp;
  posix::InstallPlatform platform;
  const fs::path quick = temp.path() / "quick.bat";
  const fs::path slow = temp.path() / "slow.bat";
  // Neither batch has an execute permission, so it can run only by being handed to an interpreter.
  // The quotes keep the path whole if it contains blanks.
  WriteFile(quick, "sleep 0.3; echo done > '" + (temp.path() / "quick.done").string() + "'\n",
            fs::perms::owner_read);
  WriteFile(slow, "sleep 3; echo done > '" + (temp.path() / "slow.done").string() + "'\n",
            fs::perms::owner_read);

  platform.RunBatch(quick.wstring(), std::chrono::seconds(30));
  EXPECT_TRUE(fs::exists(temp.path() / "quick.done")) << "returned before the batch ended";

  // The bound limits the waiting, not the batch. The call returns after about 0.1 s of a 3 s
  // batch, so the file is not there yet. WaitForFile then allows some five seconds, enough for the
  // rest, and the file proves that the batch was left running.
  platform.RunBatch(slow.wstring(), std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(temp.path() / "slow.done")) << "waited past the bound";
  EXPECT_TRUE(WaitForFile(temp.path() / "slow.done")) << "the batch was cut short";
}

TEST(PosixInstallPlatform, StartProgramRunsThePathWholeWithoutArguments) {
  testing::TempFolder temp;
  posix::InstallPlatform platform;
  // A path split at its blanks would find no program, or would pass the remaining words as
  // arguments and change the recorded count.
  const fs::path program = temp.path() / "a program with blanks";
  const fs::path record = temp.path() / "record";
  WriteFile(program, "#!/bin/sh\necho \"$# arguments\" > '" + record.string() + "'\n",
            fs::perms::owner_all);
  platform.StartProgram(program.wstring());
  ASSERT_TRUE(WaitForFile(record));
  // The shell creates the file before echo writes into it, so existence alone does not mean that
  // the line is complete.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ReadFile(record), "0 arguments\n");
}

}  // namespace
}  // namespace vandrel
