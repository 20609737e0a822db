#include "files/SpaceCheck.h"

#include <algorithm>
#include <vector>

namespace vandrel::files {
namespace {

// What the update holds on each volume, above what was there before it: bytes and inodes, now
// and at the most.
struct Held {
  std::int64_t bytes = 0, files = 0;
  std::int64_t peak_bytes = 0, peak_files = 0;
};

std::uint64_t Rounded(std::uint64_t size, std::uint64_t unit) {
  return (size + unit - 1) / unit * unit;
}

std::uint64_t UnitOf(const PlannedVolume& volume) {
  return std::max<std::uint64_t>(volume.facts.allocation_unit, 1);
}

// Plays the files through in order: each is written to a temporary file, and moved over its
// place either at once or only once the next file has been written.
bool Fits(std::span<const PlannedVolume> volumes, std::span<const PlannedFile> files,
          bool overlapped) {
  std::vector<Held> held(volumes.size());
  for (std::size_t v = 0; v < volumes.size(); ++v) {
    const auto folders = static_cast<std::int64_t>(volumes[v].new_folders);
    held[v].bytes = held[v].peak_bytes = folders * static_cast<std::int64_t>(UnitOf(volumes[v]));
    held[v].files = held[v].peak_files = folders;
  }
  const auto write = [&](const PlannedFile& file) {
    Held& on = held[file.volume];
    on.bytes += static_cast<std::int64_t>(Rounded(file.size, UnitOf(volumes[file.volume])));
    on.files += 1;
    on.peak_bytes = std::max(on.peak_bytes, on.bytes);
    on.peak_files = std::max(on.peak_files, on.files);
  };
  // The temporary file takes the place's name: the old file's space and inode come back.
  const auto move = [&](const PlannedFile& file) {
    if (!file.replaces) return;
    Held& on = held[file.volume];
    on.bytes -= static_cast<std::int64_t>(Rounded(file.replaced, UnitOf(volumes[file.volume])));
    on.files -= 1;
  };
  for (std::size_t k = 0; k < files.size(); ++k) {
    write(files[k]);
    if (!overlapped) {
      move(files[k]);
    } else if (k > 0) {
      move(files[k - 1]);
    }
  }
  for (std::size_t v = 0; v < volumes.size(); ++v) {
    const files::VolumeFacts& facts = volumes[v].facts;
    if (static_cast<std::uint64_t>(held[v].peak_bytes) > facts.free_bytes) return false;
    if (facts.free_files && static_cast<std::uint64_t>(held[v].peak_files) > *facts.free_files) {
      return false;
    }
  }
  return true;
}

}  // namespace

Fit FitOnVolumes(std::span<const PlannedVolume> volumes, std::span<const PlannedFile> files) {
  if (Fits(volumes, files, true)) return Fit::kOverlapped;
  if (Fits(volumes, files, false)) return Fit::kOneAtATime;
  return Fit::kNone;
}

}  // namespace vandrel::files
