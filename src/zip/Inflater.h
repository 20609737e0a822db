#pragma once

// The inflater seam: raw deflate (RFC 1951) in, bytes out with their CRC-32. The reader's logic
// is the same whichever library does the work; each build picks one by default and has every
// body it was built with at hand for tests, benchmarks and the differential fuzzer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "zip/ZipReader.h"

namespace vandrel::zip {

// What one call of Inflater::Inflate did.
struct InflateStep {
  std::size_t consumed = 0;  // input bytes taken
  std::size_t produced = 0;  // output bytes written
  bool ended = false;        // the stream's final block is complete
  // A fault in the stream, as the cause the log shows: corrupt data is 6 whichever library
  // found it.
  std::optional<ZipCause> fault;
};

class Inflater {
 public:
  virtual ~Inflater() = default;
  // Forgets any stream before and starts a new one; a cause when the library cannot start.
  virtual std::optional<ZipCause> Start() = 0;
  // Inflates from `input` into `output`, which holds `capacity` bytes. The bytes produced so
  // far may be needed again by a later call (they are the window): the library keeps its own
  // copy, so `output` may be a different buffer on every call.
  virtual InflateStep Inflate(std::string_view input, char* output, std::size_t capacity) = 0;
  // The CRC-32 of every byte produced since Start.
  virtual std::uint32_t Crc() const = 0;
  // The CRC-32 of `bytes` continued from `crc`, for stored entries: the same library's code.
  virtual std::uint32_t Checksum(std::uint32_t crc, std::string_view bytes) const = 0;
  // True when a fault is reported exactly where it lies, after the last good byte and before
  // any other. zlib is exact. ISA-L decodes ahead: it may report a fault that lies far beyond
  // the bytes it has handed out, or write a few bytes past a fault before it reports it.
  virtual bool Exact() const = 0;
};

// One entry's data: where the inflation reads and writes.
struct EntryStreams {
  std::uint64_t compressed = 0;  // bytes of compressed data
  std::uint64_t declared = 0;    // bytes the entry says it holds
  std::uint32_t crc = 0;         // the CRC-32 the archive records for them
  // At most `size` bytes of the compressed data from `offset` on; empty only past the end of
  // the file.
  std::function<std::string_view(std::uint64_t offset, std::size_t size)> read;
  std::function<void(const char* bytes, std::size_t size)> write;
  // Drops everything written so far, for a second inflation from the start.
  std::function<void()> restart;
};

// The outcome of inflating one entry's data.
struct InflateResult {
  std::optional<ZipCause> fault;
  // True when the declared number of bytes was produced; false when the stream ended before.
  bool complete = false;
  std::uint32_t crc = 0;
};

// Inflates one entry. No more than the declared bytes are produced: once they are all out and
// good, the rest of the stream is not looked at, and a fault there does not count. Compressed
// bytes that run out before the stream ends are cause 8, as zlib reports them; a stream that
// ends before the declared size is incomplete, and no fault.
//
// An inflater that is not exact is trusted only with a whole, good entry: all declared bytes,
// no fault, the recorded CRC. Any other outcome is decided by zlib, made for the purpose, which
// inflates the entry again from the start, so that a damaged entry gives the same cause
// whichever inflater the reader runs on. This matters beyond where a fault is reported: ISA-L
// also decodes streams that zlib rejects, such as Huffman code lengths that do not make a
// complete code, and what it makes of them fails the CRC check.
InflateResult InflateEntry(Inflater& inflater, char* buffer, std::size_t buffer_len,
                           const EntryStreams& streams);

std::unique_ptr<Inflater> MakeZlibInflater();

// An inflater this build has, by name ("zlib", "isal").
struct InflaterBody {
  const char* name;
  std::unique_ptr<Inflater> (*make)();
};

// Every inflater this build has, the default first: the one the build was configured to pick
// (VANDREL_INFLATER), else the first the platform lists.
std::vector<InflaterBody> BuiltInflaters();
std::unique_ptr<Inflater> MakeDefaultInflater();

// The inflaters of the platform's build, best first; BuiltInflaters puts the configured default
// in front.
std::vector<InflaterBody> PlatformInflaters();

}  // namespace vandrel::zip
