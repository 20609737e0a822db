/*
 * Unpacks one entry by feeding compressed bytes to an inflater and handing its output on, up to
 * the declared size. An inflater that is not exact is believed only when its result is whole and
 * matches the checksum; otherwise zlib repeats the entry and its verdict stands. The configured
 * inflater is put first in the list and serves as the default.
 */
#include "zip/Inflater.h"

#include <algorithm>
#include <string>

namespace vandrel::zip {

namespace {

InflateResult InflateOnce(Inflater& inflater, char* buffer, std::size_t buffer_len,
                          const EntryStreams& streams) {
  InflateResult result;
  if (const auto fault = inflater.Start()) {
    result.fault = fault;
    return result;
  }
  std::string_view pending;
  std::uint64_t read_so_far = 0;
  // An entry declared as empty skips the loop and counts as complete.
  std::uint64_t output_left = streams.declared;
  while (output_left > 0) {
    // Input is refilled only once used up, so bytes the inflater left over are offered again.
    if (pending.empty() && read_so_far < streams.compressed) {
      const std::uint64_t want =
          std::min<std::uint64_t>(streams.compressed - read_so_far, buffer_len);
      pending = streams.read(read_so_far, static_cast<std::size_t>(want));
      if (pending.empty()) {
        result.fault = kZipBadArchive;
        return result;
      }
      read_so_far += pending.size();
    }
    // Output never exceeds the declared size: 70000 bytes through a 65536-byte buffer get room for
    // 65536, then at most 4464.
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(output_left, buffer_len));
    const InflateStep step = inflater.Inflate(pending, buffer, room);
    pending.remove_prefix(step.consumed);
    if (step.produced > 0) streams.write(buffer, step.produced);
    output_left -= step.produced;
    // An exact inflater that has handed out every declared byte found its fault beyond them.
    if (step.fault && !(inflater.Exact() && output_left == 0)) {
      result.fault = step.fault;
      return result;
    }
    // A stream that ends early is no fault here, but leaves `complete` false.
    if (step.ended) break;
    // Nothing more can come out: the compressed bytes ran out before the stream ended.
    if (step.consumed == 0 && step.produced == 0 && pending.empty() &&
        read_so_far == streams.compressed) {
      result.fault = kZipInflateBufError;
      return result;
    }
  }
  result.complete = output_left == 0;
  result.crc = inflater.Crc();
  return result;
}

}  // namespace

// The first pass may already have written output when its result is rejected, hence the restart
// before the second.
InflateResult InflateEntry(Inflater& inflater, char* buffer, std::size_t buffer_len,
                           const EntryStreams& streams) {
  InflateResult result = InflateOnce(inflater, buffer, buffer_len, streams);
  if (inflater.Exact()) return result;
  if (!result.fault && result.complete && result.crc == streams.crc) return result;
  // Only a damaged entry gets here, so zlib's state is made for it alone.
  streams.restart();
  const std::unique_ptr<Inflater> referee = MakeZlibInflater();
  return InflateOnce(*referee, buffer, buffer_len, streams);
}

std::vector<InflaterBody> BuiltInflaters() {
  std::vector<InflaterBody> bodies = PlatformInflaters();
  const std::string configured = VANDREL_INFLATER;
  // The partition is stable: the other bodies keep their order, and an unmatched name changes
  // nothing.
  std::stable_partition(bodies.begin(), bodies.end(),
                        [&](const InflaterBody& body) { return body.name == configured; });
  return bodies;
}

// Needs at least one built body, as front() on an empty list is undefined.
std::unique_ptr<Inflater> MakeDefaultInflater() { return BuiltInflaters().front().make(); }

}  // namespace vandrel::zip
