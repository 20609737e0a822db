#include "files/SpaceCheck.h"

#include <algorithm>
#include <vector>

namespace vandrel::files {
namespace {

// What a file system spends beside the data, measured on loop images of 300 MB (a folder of 1000
// one-byte files with names of 45 characters, then the free space after a sync):
// - a name: ext4 takes 8 bytes and the name rounded up to 4 per entry, and the folder grew by
//   76 KiB (78 bytes a name: the leaves of its index split half full); XFS's folder grew by
//   88 KiB (90 bytes a name); exFAT takes 32 bytes for every 15 characters and 64 more (96
//   bytes for 10 characters, 160 for 45). Three times the name and 24 more covers each (102
//   bytes for 10 characters, 207 for 45).
std::uint64_t NameBytes(std::uint64_t length) { return 3 * (length + 24); }

// A name of a folder that the update makes is not known here: the longest that any of the file
// systems takes.
constexpr std::uint64_t kFolderNameLength = 255;

// Each folder that was there and that files are written into holds one or two temporary names
// at a time (".<name>.<16 hex digits>.tmp"), and a folder that outgrows its first block takes an
// index block (ext4's hashed index, XFS's leaf block): two allocation units a folder. A folder
// that the update makes starts empty: the names of its files are counted with each file, three
// times over (see NameBytes), which covers the leaves of its index splitting half full. Counting
// the two units for each new folder too asked 2.2 times the space that 2,000 new folders of one
// file each took on ext4, and 3.7 times on XFS.
constexpr std::uint64_t kUnitsPerFolderWritten = 2;

// A log line, "- 2026-12-17 14:20:02 INFO: [Helper]Extract the 12345 Entry. Result: 1" and its
// CR LF, is 72 bytes in UTF-8 with an entry number of five digits; the log also takes a few
// lines around the entries' (the package opened, the install's steps after it).
constexpr std::uint64_t kLogLineBytes = 128;
constexpr std::uint64_t kLogLinesBeside = 16;

// What cannot be known in advance: the extent blocks of a file written into a fragmented free
// space (on ext4 with 1 KiB blocks whose free space lay in single blocks, a file of 15.7 MB took
// 14,322 extents and 178,791 bytes more than its size, 1.14%; with 4 KiB blocks an extent block
// holds four times as many), XFS's inode chunks (64 inodes, 32 KiB, in each allocation group
// that takes a new file) and its free-space btrees' splits, btrfs's copies of its tree nodes
// (16 KiB each) while it commits. A 64th of the data (1.56%) and 1 MiB cover each; with the
// data counted in whole units, that stays within the room that a package with room to spare
// has (a quarter of its files' size and 16 MiB).
constexpr std::uint64_t kMarginBytes = 1024 * 1024;
constexpr std::uint64_t kMarginShareOfData = 64;

// What the update holds on one volume, above what was there before it: bytes of data and of
// metadata (apart only where the volume keeps its metadata apart) and inodes, now and at the
// most.
struct Held {
  std::int64_t bytes = 0, metadata = 0, files = 0;
  std::int64_t peak_bytes = 0, peak_metadata = 0, peak_files = 0;

  void Peak() {
    peak_bytes = std::max(peak_bytes, bytes);
    peak_metadata = std::max(peak_metadata, metadata);
    peak_files = std::max(peak_files, files);
  }
};

std::int64_t Signed(std::uint64_t value) { return static_cast<std::int64_t>(value); }

std::uint64_t Rounded(std::uint64_t size, std::uint64_t unit) {
  return (size + unit - 1) / unit * unit;
}

std::uint64_t UnitOf(const VolumeFacts& facts) {
  return std::max<std::uint64_t>(facts.allocation_unit, 1);
}

// A file's data where it lies in whole units; a file small enough to be kept in the metadata
// (btrfs) takes its bytes twice there instead, and no unit of data: 2,000 files of 300 bytes
// took 3.4 MB on a btrfs of 400 MB, all of it in the metadata's block groups. A volume without
// metadata of its own takes those bytes from the same free space, in no less than a unit.
struct FileCost {
  std::uint64_t data = 0, metadata = 0;
};

// How the files are written and moved: each written while the one before it waits for its move,
// each moved before the next is written, or every one written under its temporary name before
// the first is moved.
enum class Order { kOverlapped, kOneAtATime, kStaged };

// A file's temporary name, ".<name>.<16 hex digits>.tmp", is its name and 22 characters.
constexpr std::uint64_t kTemporaryNameExtra = 22;

FileCost CostOf(const VolumeFacts& facts, const PlannedFile& file, Order order) {
  FileCost cost{.data = Rounded(file.size, UnitOf(facts)), .metadata = facts.bytes_per_file};
  if (file.size + 2 * (file.name_length + kTemporaryNameExtra) <= facts.resident_limit) {
    cost.data = 0;
  }
  // Staged, every temporary name is in its folder at once, beside the old file's name; else a
  // folder holds a temporary name or two at a time (kUnitsPerFolderWritten), and a file that
  // replaces another takes that one's name.
  if (order == Order::kStaged) {
    cost.metadata += NameBytes(file.name_length + kTemporaryNameExtra);
  } else if (!file.replaces) {
    cost.metadata += NameBytes(file.name_length);
  }
  if (file.size > 0 && file.size <= facts.inline_limit) {
    if (facts.free_metadata) {
      cost.data = 0;
      cost.metadata += 2 * file.size;
    } else {
      cost.data = std::max(cost.data, 2 * file.size);
    }
  }
  return cost;
}

// The volumes as space pools: where any pool cannot be told, every volume is counted as one, with
// the least free space among them and the most that any spends beside its data.
struct Pools {
  std::vector<PlannedVolume> volumes;
  std::vector<std::size_t> pool_of;
};

Pools PoolsOf(std::span<const PlannedVolume> volumes) {
  Pools pools{.volumes = {volumes.begin(), volumes.end()},
              .pool_of = std::vector<std::size_t>(volumes.size())};
  for (std::size_t v = 0; v < volumes.size(); ++v) pools.pool_of[v] = v;
  const bool all_told = std::all_of(volumes.begin(), volumes.end(),
                                    [](const PlannedVolume& v) { return v.facts.pool_certain; });
  if (all_told || volumes.empty()) return pools;
  PlannedVolume one = volumes.front();
  for (const PlannedVolume& volume : volumes.subspan(1)) {
    VolumeFacts& facts = one.facts;
    const VolumeFacts& other = volume.facts;
    facts.free_bytes = std::min(facts.free_bytes, other.free_bytes);
    facts.allocation_unit = std::max(facts.allocation_unit, other.allocation_unit);
    facts.bytes_per_file = std::max(facts.bytes_per_file, other.bytes_per_file);
    facts.inline_limit = std::max(facts.inline_limit, other.inline_limit);
    facts.resident_limit = std::min(facts.resident_limit, other.resident_limit);
    facts.folder_takes_unit = facts.folder_takes_unit || other.folder_takes_unit;
    if (!facts.free_files || (other.free_files && *other.free_files < *facts.free_files)) {
      facts.free_files = other.free_files;
    }
    if (!facts.free_metadata ||
        (other.free_metadata && *other.free_metadata < *facts.free_metadata)) {
      facts.free_metadata = other.free_metadata;
    }
    facts.metadata_chunk = std::max(facts.metadata_chunk, other.metadata_chunk);
    facts.metadata_growth = std::min(facts.metadata_growth, other.metadata_growth);
    one.new_folders += volume.new_folders;
    one.folders_written += volume.folders_written;
    one.log_lines = std::max(one.log_lines, volume.log_lines);
  }
  pools.volumes = {one};
  std::fill(pools.pool_of.begin(), pools.pool_of.end(), 0);
  return pools;
}

// What the update spends on a volume whatever the order of its files: the folders it makes and
// writes into, the log's lines, and the margin where it writes any file.
Held Fixed(const PlannedVolume& volume, std::uint64_t data, bool writes_files) {
  const VolumeFacts& facts = volume.facts;
  const std::uint64_t unit = UnitOf(facts);
  Held held;
  const std::uint64_t folder =
      (facts.folder_takes_unit ? unit : 0) + facts.bytes_per_file + NameBytes(kFolderNameLength);
  held.metadata =
      Signed(volume.new_folders * folder + volume.folders_written * kUnitsPerFolderWritten * unit);
  held.files = Signed(volume.new_folders);
  // The log's last unit may be full: its lines take a unit more than their bytes.
  const std::uint64_t log_bytes =
      volume.log_lines ? Rounded((volume.log_lines + kLogLinesBeside) * kLogLineBytes, unit) + unit
                       : 0;
  const std::uint64_t margin = writes_files ? kMarginBytes + data / kMarginShareOfData : 0;
  held.bytes = Signed(log_bytes + margin);
  return held;
}

// Plays the files through in order: each is written to a temporary file, and moved over its
// place at once, only once the next file has been written, or not before the last file is
// written (whatever the moves give back then comes too late to count).
bool Fits(const Pools& pools, std::span<const PlannedFile> files, Order order) {
  const std::vector<PlannedVolume>& volumes = pools.volumes;
  std::vector<std::uint64_t> data(volumes.size());
  std::vector<bool> writes_files(volumes.size());
  for (const PlannedFile& file : files) {
    const std::size_t v = pools.pool_of[file.volume];
    data[v] += CostOf(volumes[v].facts, file, order).data;
    writes_files[v] = true;
  }
  std::vector<Held> held(volumes.size());
  for (std::size_t v = 0; v < volumes.size(); ++v) {
    held[v] = Fixed(volumes[v], data[v], writes_files[v]);
    held[v].Peak();
  }
  const auto write = [&](const PlannedFile& file) {
    const std::size_t v = pools.pool_of[file.volume];
    const FileCost cost = CostOf(volumes[v].facts, file, order);
    Held& on = held[v];
    on.bytes += Signed(cost.data);
    on.metadata += Signed(cost.metadata);
    on.files += 1;
    on.Peak();
  };
  // The temporary file takes the place's name: what the old file surely held comes back.
  const auto move = [&](const PlannedFile& file) {
    if (!file.replaces) return;
    const std::size_t v = pools.pool_of[file.volume];
    Held& on = held[v];
    on.bytes -= Signed(file.freed);
    if (file.frees_inode) {
      on.metadata -= Signed(volumes[v].facts.bytes_per_file);
      on.files -= 1;
    }
  };
  for (std::size_t k = 0; k < files.size(); ++k) {
    write(files[k]);
    if (order == Order::kOneAtATime) {
      move(files[k]);
    } else if (order == Order::kOverlapped && k > 0) {
      move(files[k - 1]);
    }
  }
  for (std::size_t v = 0; v < volumes.size(); ++v) {
    const VolumeFacts& facts = volumes[v].facts;
    const Held& on = held[v];
    if (facts.free_metadata) {
      // Metadata beyond its block groups' room takes new ones, each a chunk of the data's room
      // (see VolumeFacts::metadata_chunk). btrfs takes the next once its block groups are 80%
      // full: each new one counts for three quarters of itself.
      const auto metadata = static_cast<std::uint64_t>(on.peak_metadata);
      std::uint64_t taken_from_data = 0;
      if (metadata > *facts.free_metadata) {
        const std::uint64_t room = facts.metadata_chunk / 4 * 3;
        if (room == 0) return false;
        taken_from_data =
            (metadata - *facts.free_metadata + room - 1) / room * facts.metadata_chunk;
        if (taken_from_data > facts.metadata_growth) return false;
      }
      if (static_cast<std::uint64_t>(on.peak_bytes) + taken_from_data > facts.free_bytes) {
        return false;
      }
    } else {
      // One free space for both: the peaks of each, which may come at different moments, added.
      if (static_cast<std::uint64_t>(on.peak_bytes + on.peak_metadata) > facts.free_bytes) {
        return false;
      }
    }
    if (facts.free_files && static_cast<std::uint64_t>(on.peak_files) > *facts.free_files) {
      return false;
    }
  }
  return true;
}

}  // namespace

Fit FitOnVolumes(std::span<const PlannedVolume> volumes, std::span<const PlannedFile> files) {
  const Pools pools = PoolsOf(volumes);
  if (Fits(pools, files, Order::kOverlapped)) return Fit::kOverlapped;
  if (Fits(pools, files, Order::kOneAtATime)) return Fit::kOneAtATime;
  return Fit::kNone;
}

bool FitsBeside(std::span<const PlannedVolume> volumes, std::span<const PlannedFile> files) {
  return Fits(PoolsOf(volumes), files, Order::kStaged);
}

}  // namespace vandrel::files
