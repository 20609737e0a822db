#include "files/SpaceCheck.h"

#include <algorithm>

namespace vandrel::files {

bool FitsOnVolume(const platform::VolumeFacts& volume, std::span<const std::uint64_t> sizes,
                  const std::function<std::vector<std::uint64_t>()>& replaced_sizes) {
  const std::uint64_t unit = std::max<std::uint64_t>(volume.allocation_unit, 1);
  const auto rounded = [unit](std::uint64_t size) { return (size + unit - 1) / unit * unit; };
  std::uint64_t needed = 0;
  std::uint64_t largest = 0;
  for (const std::uint64_t size : sizes) {
    needed += rounded(size);
    largest = std::max(largest, rounded(size));
  }
  needed += largest;
  if (needed <= volume.free_bytes) return true;
  std::uint64_t freed = 0;
  for (const std::uint64_t size : replaced_sizes()) freed += rounded(size);
  return needed - std::min(needed, freed) <= volume.free_bytes;
}

}  // namespace vandrel::files
