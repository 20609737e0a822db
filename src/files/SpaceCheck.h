#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/ZipFileSystem.h"

namespace vandrel::files {

// Whether files of the sizes `sizes` fit on `volume` before the first of them is written, so that
// a disk too small for an update stops it with every old file in place rather than half way,
// half old and half new. They need their sizes, each rounded up to the allocation unit, less
// what the files that they replace free, plus their largest file: each file is written beside
// the one it replaces, and both exist until the move. `replaced_sizes` gives the sizes of the
// files already at their places (a stat each); it is asked only when the files do not fit
// without that help, so that an update with room to spare pays nothing for it.
bool FitsOnVolume(const platform::VolumeFacts& volume, std::span<const std::uint64_t> sizes,
                  const std::function<std::vector<std::uint64_t>()>& replaced_sizes);

}  // namespace vandrel::files
