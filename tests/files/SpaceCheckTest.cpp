#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "files/SpaceCheck.h"

namespace vandrel::files {
namespace {

constexpr std::uint64_t kUnit = 4096;
constexpr std::uint64_t kMiB = 1024 * 1024;

// What the check keeps on a volume beside the files of the cases below, whose names are empty
// and whose folders it is not told of: its margin of 1 MiB and a 64th of the data, and a name's
// 72 bytes for each new file (see SpaceCheck.cpp).
std::uint64_t Beside(std::uint64_t data, std::uint64_t new_names) {
  return kMiB + data / 64 + 72 * new_names;
}

// The space an update needs is played through in the order of its files: an old file's space
// comes back only once the file that replaces it has been moved over it, and with the overlap
// the next file's temporary file is alive before that.
TEST(SpaceCheck, TheMostThatTheUpdateHoldsAtAnyMoment) {
  using F = PlannedFile;
  const auto volume = [](std::uint64_t free,
                         std::optional<std::uint64_t> free_files = std::nullopt) {
    return PlannedVolume{
        .facts = {.free_bytes = free, .allocation_unit = kUnit, .free_files = free_files}};
  };
  const F replacing_mib{.size = kMiB, .replaces = true, .freed = kMiB, .frees_inode = true};
  struct Case {
    const char* what;
    std::vector<PlannedVolume> volumes;
    std::vector<PlannedFile> files;
    Fit fit;
  };
  const Case cases[] = {
      {"room to spare", {volume(100 * kMiB)}, {F{.size = 1}, F{.size = 1}}, Fit::kOverlapped},
      {"nothing to write", {volume(0)}, {}, Fit::kOverlapped},
      {"two new files exactly",
       {volume(2 * kUnit + Beside(2 * kUnit, 2))},
       {F{.size = 1}, F{.size = kUnit}},
       Fit::kOverlapped},
      {"a byte short",
       {volume(2 * kUnit + Beside(2 * kUnit, 2) - 1)},
       {F{.size = 1}, F{.size = kUnit}},
       Fit::kNone},
      {"each file takes whole units",
       {volume(3 * kUnit + Beside(3 * kUnit, 2))},
       {F{.size = kUnit + 1}, F{.size = 1}},
       Fit::kOverlapped},
      {"an empty file takes no unit",
       {volume(kUnit + Beside(kUnit, 2))},
       {F{.size = 0}, F{.size = kUnit}},
       Fit::kOverlapped},
      // Seen on tmpfs before: the check passed on the freed space, and the second file's
      // temporary file met a full disk with the first one waiting for its move.
      {"two replaced at the same size fit only one at a time",
       {volume(kMiB + Beside(2 * kMiB, 0))},
       {replacing_mib, replacing_mib},
       Fit::kOneAtATime},
      // A shrinking file late in the package frees its space too late for a new file before it.
      {"space freed after the file that needs it",
       {volume(540 * 1024 + Beside(0, 0))},
       {F{.size = 100'000, .replaces = true, .freed = 100'000}, F{.size = kMiB},
        F{.size = 4096, .replaces = true, .freed = 3 * kMiB}},
       Fit::kNone},
      {"space freed by the move before the file that needs it",
       {volume(540 * 1024 + Beside(kMiB + 4096, 1))},
       {F{.size = 4096, .replaces = true, .freed = 3 * kMiB}, F{.size = kMiB}},
       Fit::kOneAtATime},
      {"a replaced file's old space counted as it held it",
       {volume(2 * kUnit + Beside(3 * kUnit, 0))},
       {F{.size = kUnit + 1, .replaces = true, .freed = 2 * kUnit}, F{.size = 1, .replaces = true}},
       Fit::kOneAtATime},
      {"each volume holds its own files",
       {volume(kMiB + Beside(kMiB, 1)), volume(kUnit + Beside(kUnit, 1))},
       {F{.volume = 0, .size = kMiB}, F{.volume = 1, .size = kUnit}},
       Fit::kOverlapped},
      {"a full volume stops a package that another has room for",
       {volume(100 * kMiB), volume(kUnit + Beside(kUnit, 1))},
       {F{.volume = 0, .size = kMiB}, F{.volume = 1, .size = 2 * kUnit}},
       Fit::kNone},
      {"temporary files on two volumes overlap on neither",
       {volume(kMiB + Beside(2 * kMiB, 0)), volume(kMiB + Beside(kMiB, 0))},
       {F{.volume = 0, .size = kMiB, .replaces = true, .freed = kMiB},
        F{.volume = 1, .size = kMiB, .replaces = true, .freed = kMiB},
        F{.volume = 0, .size = kMiB, .replaces = true, .freed = kMiB}},
       Fit::kOverlapped},
      {"new files take inodes",
       {volume(100 * kMiB, 2)},
       {F{.size = 1}, F{.size = 1}, F{.size = 1}},
       Fit::kNone},
      {"a temporary file takes an inode until its move",
       {volume(100 * kMiB, 1)},
       {F{.size = 1, .replaces = true, .freed = 1, .frees_inode = true},
        F{.size = 1, .replaces = true, .freed = 1, .frees_inode = true}},
       Fit::kOneAtATime},
      {"no inode limit",
       {volume(100 * kMiB)},
       {F{.size = 0}, F{.size = 0}, F{.size = 0}},
       Fit::kOverlapped},
      {"a new folder takes a unit, an inode and its name",
       {PlannedVolume{.facts = {.free_bytes = 2 * kUnit + 3 * (255 + 24) + Beside(kUnit, 1),
                                .allocation_unit = kUnit,
                                .free_files = 2},
                      .new_folders = 1}},
       {F{.size = kUnit}},
       Fit::kOverlapped},
      {"a new folder too many",
       {PlannedVolume{
           .facts = {.free_bytes = 100 * kMiB, .allocation_unit = kUnit, .free_files = 2},
           .new_folders = 2}},
       {F{.size = 1}},
       Fit::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FitOnVolumes(c.volumes, c.files), c.fit);
  }
}

// Staged, every file of the package is written under its temporary name before the first is
// moved: each takes its whole space, a temporary name and an inode of its own, all at once, and
// nothing that the moves give back counts.
TEST(SpaceCheck, BesideTheOldInstallEveryFileIsNewAtOnce) {
  using F = PlannedFile;
  const auto volume = [](std::uint64_t free,
                         std::optional<std::uint64_t> free_files = std::nullopt) {
    return PlannedVolume{
        .facts = {.free_bytes = free, .allocation_unit = kUnit, .free_files = free_files}};
  };
  // A temporary name of a file whose name is empty, ".<16 hex digits>.tmp": 22 characters.
  constexpr std::uint64_t kTemporaryName = 3 * (22 + 24);
  const F replacing_mib{.size = kMiB, .replaces = true, .freed = kMiB, .frees_inode = true};
  struct Case {
    const char* what;
    std::vector<PlannedVolume> volumes;
    std::vector<PlannedFile> files;
    bool fits;
  };
  const Case cases[] = {
      {"nothing to write", {volume(0)}, {}, true},
      {"two files exactly",
       {volume(2 * kMiB + Beside(2 * kMiB, 0) + 2 * kTemporaryName)},
       {replacing_mib, replacing_mib},
       true},
      {"a byte short, however much the moves give back",
       {volume(2 * kMiB + Beside(2 * kMiB, 0) + 2 * kTemporaryName - 1)},
       {replacing_mib, replacing_mib},
       false},
      {"each temporary name counted as long as it is",
       {volume(kUnit + Beside(kUnit, 0) + 3 * (100 + 22 + 24) - 1)},
       {F{.size = 1, .name_length = 100, .replaces = true}},
       false},
      {"an inode for every file at once",
       {volume(100 * kMiB, 2)},
       {replacing_mib, replacing_mib, replacing_mib},
       false},
      {"the folders made count",
       {PlannedVolume{
           .facts = {.free_bytes = 100 * kMiB, .allocation_unit = kUnit, .free_files = 3},
           .new_folders = 2}},
       {F{.size = 1}, F{.size = 1}},
       false},
      {"the log's lines count",
       {PlannedVolume{.facts = {.free_bytes = kUnit + Beside(kUnit, 0) + kTemporaryName + 4 * kUnit,
                                .allocation_unit = kUnit},
                      .log_lines = 100}},
       {F{.size = 1}},
       false},
      {"each volume holds its own files",
       {volume(kMiB + Beside(kMiB, 0) + kTemporaryName), volume(100 * kMiB)},
       {F{.volume = 0, .size = kMiB}, F{.volume = 1, .size = 50 * kMiB}},
       true},
      {"one volume too small",
       {volume(kMiB + Beside(kMiB, 0) + kTemporaryName - 1), volume(100 * kMiB)},
       {F{.volume = 0, .size = kMiB}, F{.volume = 1, .size = 50 * kMiB}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FitsBeside(c.volumes, c.files), c.fits);
  }
  // Where the update fits one file at a time on what the moves give back, it does not fit
  // staged.
  const std::vector<PlannedVolume> tight = {volume(kMiB + Beside(2 * kMiB, 0))};
  const std::vector<PlannedFile> replacing = {replacing_mib, replacing_mib};
  EXPECT_EQ(FitOnVolumes(tight, replacing), Fit::kOneAtATime);
  EXPECT_FALSE(FitsBeside(tight, replacing));
}

// What a file system spends beside the data, as measured on loop images of 300 MB: with only as
// much free as a package took there, the check refuses it. Each case is what a sync after the
// files were written showed gone from f_bavail.
TEST(SpaceCheck, WhatTheFileSystemSpendsBesideTheDataIsCounted) {
  struct Case {
    const char* what;
    VolumeFacts facts;
    std::uint64_t files, size, name_length;
    std::uint64_t measured;  // bytes gone for all the files
  };
  const Case cases[] = {
      {"ext4, 1 KiB blocks, long names", {.allocation_unit = 1024}, 1000, 1, 45, 1'101'824},
      {"ext4 bigalloc, 64 KiB clusters", {.allocation_unit = 65536}, 1000, 1, 45, 65'667'072},
      {"XFS, an inode of 512 bytes a file",
       {.allocation_unit = 4096, .bytes_per_file = 512},
       1000,
       1,
       45,
       4'677'632},
      {"XFS, files of 20,000 bytes",
       {.allocation_unit = 4096, .bytes_per_file = 512},
       300,
       20'000,
       10,
       6'320'128},
      {"btrfs --mixed, small files kept twice in the metadata",
       {.allocation_unit = 4096, .bytes_per_file = 512, .inline_limit = 2048},
       1000,
       2000,
       45,
       4'538'368},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PlannedFile> files(c.files,
                                   PlannedFile{.size = c.size, .name_length = c.name_length});
    PlannedVolume volume{.facts = c.facts, .folders_written = 1};
    volume.facts.free_bytes = c.measured;
    EXPECT_EQ(FitOnVolumes({&volume, 1}, files), Fit::kNone);
  }
}

// btrfs keeps its metadata in block groups of its own: a package of small files, kept in the
// metadata, does not fit where the metadata is full, whatever room statfs tells for data, and
// takes nothing of the data's room. Seen on a btrfs of 400 MB: 2,000 files of 300 bytes took
// 3.4 MB, all of it in the metadata's block groups, and were refused below 9.6 MB free while
// each was counted a unit of data besides.
TEST(SpaceCheck, MetadataOfItsOwnHoldsTheSmallFiles) {
  struct Case {
    const char* what;
    std::uint64_t files, size, free_bytes, free_metadata;
    Fit fit;
  };
  const Case cases[] = {
      {"metadata full", 3000, 2000, 46'700'000, 4 * kMiB, Fit::kNone},
      {"room in the metadata", 3000, 2000, 46'700'000, 64 * kMiB, Fit::kOverlapped},
      {"no data's room taken", 2000, 300, Beside(0, 0), 64 * kMiB, Fit::kOverlapped},
      {"a file past the limit takes data", 2000, 2049, Beside(0, 0), 64 * kMiB, Fit::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<PlannedFile> files(c.files, PlannedFile{.size = c.size, .name_length = 12});
    PlannedVolume volume{.facts = {.free_bytes = c.free_bytes,
                                   .allocation_unit = 4096,
                                   .bytes_per_file = 1024,
                                   .inline_limit = 2048,
                                   .free_metadata = c.free_metadata},
                         .folders_written = 1};
    EXPECT_EQ(FitOnVolumes({&volume, 1}, files), c.fit);
  }
}

// Metadata beyond its block groups' room takes a new block group from the space that statfs
// counts free for data: a DUP chunk of 32 MiB takes 64 MiB there. Seen on a btrfs whose one
// metadata block group was 75% used: the last of 14 files met a full disk.
TEST(SpaceCheck, ANewBlockGroupOfMetadataTakesFromTheData) {
  const std::vector<PlannedFile> files(14, PlannedFile{.size = 4 * kMiB, .name_length = 12});
  const std::uint64_t data = 14 * 4 * kMiB + kMiB + 14 * 4 * kMiB / 64;
  const auto fit = [&](std::uint64_t free, std::uint64_t free_metadata, std::uint64_t growth) {
    PlannedVolume volume{.facts = {.free_bytes = free,
                                   .allocation_unit = 4096,
                                   .bytes_per_file = 1024,
                                   .inline_limit = 2048,
                                   .free_metadata = free_metadata,
                                   .metadata_chunk = 64 * kMiB,
                                   .metadata_growth = growth},
                         .folders_written = 1};
    return FitOnVolumes({&volume, 1}, files);
  };
  struct Case {
    const char* what;
    std::uint64_t free, free_metadata, growth;
    Fit fit;
  };
  const Case cases[] = {
      {"room in the block groups", data + kMiB, kMiB, 200 * kMiB, Fit::kOverlapped},
      {"a new block group, and the data's room short of it", data + kMiB, 0, 200 * kMiB,
       Fit::kNone},
      {"a new block group, and room for it", data + 65 * kMiB, 0, 200 * kMiB, Fit::kOverlapped},
      {"no room for a new block group", data + 65 * kMiB, 0, 32 * kMiB, Fit::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fit(c.free, c.free_metadata, c.growth), c.fit);
  }
}

// Volumes whose space pool cannot be told (an overlay's upper layer, a FUSE file system, a
// network share) are counted as one, against the least free space among them.
TEST(SpaceCheck, VolumesOfPoolsNotToldAreCountedTogether) {
  const std::vector<PlannedFile> files = {PlannedFile{.volume = 0, .size = 6 * kMiB},
                                          PlannedFile{.volume = 1, .size = 6 * kMiB}};
  for (const bool certain : {true, false}) {
    SCOPED_TRACE(certain);
    const std::vector<PlannedVolume> volumes = {
        {.facts = {.id = 1, .free_bytes = 20 * kMiB, .allocation_unit = kUnit}},
        {.facts = {
             .id = 2, .pool_certain = certain, .free_bytes = 10 * kMiB, .allocation_unit = kUnit}}};
    EXPECT_EQ(FitOnVolumes(volumes, files), certain ? Fit::kOverlapped : Fit::kNone);
  }
}

// With free space of a quarter more than the package's files, each in whole allocation units,
// and 16 MiB, a package lands on every file system, crediting nothing of the files it replaces
// and with the log on the same file system. An empty file counts a unit here: it takes a name
// and an inode all the same, and 100,000 of them fit in 16 MiB on none of these.
TEST(SpaceCheck, RoomToSpareAlwaysFits) {
  struct FileSystemCase {
    const char* what;
    VolumeFacts facts;
  };
  const FileSystemCase file_systems[] = {
      {"ext4", {.allocation_unit = 4096}},
      {"ext4, 1 KiB blocks", {.allocation_unit = 1024}},
      {"ext4 bigalloc", {.allocation_unit = 65536}},
      {"XFS", {.allocation_unit = 4096, .bytes_per_file = 512}},
      {"btrfs", {.allocation_unit = 4096, .bytes_per_file = 1024, .inline_limit = 2048}},
      {"btrfs --mixed", {.allocation_unit = 4096, .bytes_per_file = 1024, .inline_limit = 2048}},
      {"tmpfs", {.allocation_unit = 4096}},
      {"exFAT", {.allocation_unit = 32768}},
      {"NTFS", {.allocation_unit = 4096, .bytes_per_file = 1024}},
      {"not told", {.pool_certain = false, .allocation_unit = 4096, .bytes_per_file = 512}},
  };
  struct Package {
    const char* what;
    std::uint64_t files, size, name_length;
  };
  const Package packages[] = {
      {"1,000 files of one byte, long names", 1000, 1, 60},
      {"20,000 files of 100 bytes", 20'000, 100, 20},
      {"3,000 files of 2,000 bytes", 3000, 2000, 12},
      {"605 small files", 605, 3000, 16},
      {"300 files of 20,000 bytes", 300, 20'000, 10},
      {"8 files of 100 MiB", 8, 100 * kMiB, 12},
      {"one file of 2 GiB", 1, 2048 * kMiB, 12},
  };
  for (const FileSystemCase& fs : file_systems) {
    for (const Package& package : packages) {
      SCOPED_TRACE(std::string(fs.what) + ": " + package.what);
      const std::uint64_t unit = fs.facts.allocation_unit;
      const std::uint64_t rounded =
          std::max(1 + (package.size - 1) / unit, std::uint64_t{1}) * unit;
      const std::uint64_t free = rounded * package.files / 4 * 5 + 16 * kMiB;
      std::vector<PlannedFile> files(
          package.files,
          PlannedFile{.size = package.size, .name_length = package.name_length, .replaces = true});
      PlannedVolume volume{
          .facts = fs.facts, .new_folders = 3, .folders_written = 4, .log_lines = package.files};
      volume.facts.free_bytes = free;
      if (std::string_view(fs.what) == "btrfs") volume.facts.free_metadata = free;
      EXPECT_NE(FitOnVolumes({&volume, 1}, files), Fit::kNone);
      // And as new files, each taking a name.
      for (PlannedFile& file : files) file.replaces = false;
      EXPECT_NE(FitOnVolumes({&volume, 1}, files), Fit::kNone);
    }
  }
}

}  // namespace
}  // namespace vandrel::files
