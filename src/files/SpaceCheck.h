#pragma once

#include <cstdint>
#include <span>

#include "files/FileSystem.h"

namespace vandrel::files {

// A file system that an update writes into, and what the update spends there besides its files.
struct PlannedVolume {
  files::VolumeFacts facts;
  // The folders that the update makes there.
  std::uint64_t new_folders = 0;
  // The folders that are there already and that it writes files into: each holds a temporary
  // name or two at a time, and may outgrow its last unit. A folder that the update makes is
  // counted among new_folders, and the names that it takes with the files written into it.
  std::uint64_t folders_written = 0;
  // The lines that the log appends there, when the log shares its space pool.
  std::uint64_t log_lines = 0;
};

// A file that an update writes, as the space check sees it. The files come in the order in
// which they are written.
// One for each file of a package while the package is looked at, 20,000 of them for a large one.
struct PlannedFile {
  std::uint32_t volume = 0;       // the index of the volume that holds it
  std::uint64_t size = 0;         // the most bytes it can take
  std::uint32_t name_length = 0;  // its name in its folder, in characters
  bool replaces = false;          // something is at its place already: the move takes no name
  std::uint64_t freed = 0;        // the bytes that the move surely gives back
  bool frees_inode = false;       // whether the move surely gives back an inode
};

// How an update's files fit on their volumes: each written while the one before it still waits
// for its move (two temporary files alive at once), only when each is moved before the next is
// written, or not at all.
enum class Fit { kOverlapped, kOneAtATime, kNone };

// Whether the files fit on their volumes before the first of them is written, so that a disk too
// small for an update stops it with every old file in place rather than half way. What each
// volume must hold is the most that the update holds there at any moment, played through in the
// order of the files: the files moved so far, each in whole allocation units, less what the old
// files surely gave back when they were replaced; the temporary files alive at that moment; what
// the file system spends beside the data (each new name, each file's own metadata, the folders
// made and written into, the log's lines where the log shares the space); and a margin for what
// cannot be known in advance. Inodes are counted too, where the volume counts them. Volumes whose
// space pool cannot be told are counted together, against the smallest free space among them.
Fit FitOnVolumes(std::span<const PlannedVolume> volumes, std::span<const PlannedFile> files);

// Whether every file fits written at once beside the old install, before the first of them is
// moved over its place: each under a temporary name of its own and a new inode, all alive
// together, with the same costs beside the data as FitOnVolumes counts (the folders made and
// written into, the log's lines, the margin). Nothing that the moves give back is credited, so
// a file's `replaces` and `freed` change nothing here.
bool FitsBeside(std::span<const PlannedVolume> volumes, std::span<const PlannedFile> files);

}  // namespace vandrel::files
