#pragma once

#include <cstdint>
#include <span>

#include "files/FileSystem.h"

namespace vandrel::files {

// A file system that an update writes into, and the folders that the update makes there.
struct PlannedVolume {
  files::VolumeFacts facts;
  std::uint64_t new_folders = 0;
};

// A file that an update writes, as the space check sees it. The files come in the order in
// which they are written.
struct PlannedFile {
  std::size_t volume = 0;      // the index of the volume that holds it
  std::uint64_t size = 0;      // the most bytes it can take
  bool replaces = false;       // a file is at its place, whose space and inode its move frees
  std::uint64_t replaced = 0;  // that file's bytes
};

// How an update's files fit on their volumes: each written while the one before it still waits
// for its move (two temporary files alive at once), only when each is moved before the next is
// written, or not at all.
enum class Fit { kOverlapped, kOneAtATime, kNone };

// Whether the files fit on their volumes before the first of them is written, so that a disk too
// small for an update stops it with every old file in place rather than half way. An old file's
// space comes back only when the file that replaces it is moved over it, in the order of the
// files: what each volume must hold is the most that the update holds there at any moment, the
// files moved so far less what their old files freed, plus the temporary files alive at that
// moment, each rounded up to the allocation unit; and as many inodes, where the volume counts
// them, for the new files, the temporary files and the new folders (each new folder taking one
// allocation unit too).
Fit FitOnVolumes(std::span<const PlannedVolume> volumes, std::span<const PlannedFile> files);

}  // namespace vandrel::files
