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
};

// The outcome of inflating one entry's data.
struct InflateResult {
  std::optional<ZipCause> fault;
  // True when the declared number of bytes was produced; false when the stream ended before.
  bool complete = false;
  std::uint32_t crc = 0;
};

// Inflates one entry: `read(n)` gives the next at most n compressed bytes (empty only past the
// end of the file), `write(bytes, n)` takes each piece of output. No more than `declared`
// bytes are produced and no more than `compressed` bytes are read; what the stream holds
// beyond the declared size is not looked at, so that a fault there counts for neither
// library. Compressed bytes that run out before the stream ends are cause 8, as zlib reports
// them; a stream that ends before the declared size is incomplete, and no fault.
InflateResult InflateEntry(Inflater& inflater, std::uint64_t compressed, std::uint64_t declared,
                           char* buffer, std::size_t buffer_len,
                           const std::function<std::string_view(std::size_t)>& read,
                           const std::function<void(const char*, std::size_t)>& write);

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
