// Feeds the same raw deflate stream to every inflater of the build, each as the reader runs it
// (ISA-L with zlib as its referee), and fails on any difference in the result: the cause of a
// rejection, whether the stream ran short, and the bytes and CRC-32 of an accepted stream. The
// reader must give the same result and cause whichever inflater it runs on. The bytes written
// before a fault are not compared: the reader drops them with the entry's temporary file. An entry
// that ISA-L accepts on its own must come out as zlib's bytes.
//
// Input: four bytes of parameters, then the stream.
//   bytes 0-1  the declared size, little-endian, times 16 (up to about 1 MiB)
//   byte 2     the most compressed bytes handed over per read, byte 3 the output buffer's
//              size: (low 5 bits + 1) << (2 * high 3 bits), from 1 byte to 512 KiB, so that
//              pieces that split every code and pieces larger than a block both occur

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zip/Inflater.h"

namespace {

using vandrel::zip::InflateResult;

struct Run {
  InflateResult result;
  std::string output;
};

Run InflateWith(const vandrel::zip::InflaterBody& body, std::string_view stream,
                std::uint64_t declared, std::uint32_t crc, std::size_t read_len,
                std::size_t buffer_len) {
  std::unique_ptr<vandrel::zip::Inflater> inflater = body.make();
  // Exactly the buffer's size on the heap, so that a write past it is caught.
  std::unique_ptr<char[]> buffer(new char[buffer_len]);
  Run run;
  vandrel::zip::EntryStreams streams;
  streams.compressed = stream.size();
  streams.declared = declared;
  streams.crc = crc;
  streams.read = [&](std::uint64_t offset, std::size_t size) {
    return stream.substr(static_cast<std::size_t>(offset), std::min(size, read_len));
  };
  streams.write = [&](const char* bytes, std::size_t size) { run.output.append(bytes, size); };
  streams.restart = [&] { run.output.clear(); };
  run.result = vandrel::zip::InflateEntry(*inflater, buffer.get(), buffer_len, streams);
  return run;
}

bool Same(const Run& a, const Run& b) {
  if (a.result.fault || b.result.fault) return a.result.fault == b.result.fault;
  return a.result.complete == b.result.complete && a.result.crc == b.result.crc &&
         a.output == b.output;
}

std::string Describe(const Run& run) {
  const InflateResult& r = run.result;
  return "fault " + (r.fault ? std::to_string(*r.fault) : std::string("none")) + ", complete " +
         std::to_string(r.complete) + ", crc " + std::to_string(r.crc) + ", " +
         std::to_string(run.output.size()) + " bytes";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kParameterLen = 4;  // + stream
  if (size < kParameterLen) return 0;
  const std::uint64_t declared = (std::uint64_t{data[0]} | std::uint64_t{data[1]} << 8) * 16;
  const auto piece = [](std::uint8_t byte) -> std::size_t {
    return (std::size_t{byte & 0x1fu} + 1) << (2 * (byte >> 5));
  };
  const std::size_t read_len = piece(data[2]);
  const std::size_t buffer_len = piece(data[3]);
  const std::string_view stream(reinterpret_cast<const char*>(data + kParameterLen),
                                size - kParameterLen);

  // The archive records the CRC of what zlib makes of a good stream, or, for a stream zlib
  // rejects, some other CRC.
  const Run reference = InflateWith({"zlib", vandrel::zip::MakeZlibInflater}, stream, declared, 0,
                                    read_len, buffer_len);
  const std::uint32_t crc = reference.result.fault ? 0x5eed1e55 : reference.result.crc;

  const std::vector<vandrel::zip::InflaterBody> bodies = vandrel::zip::BuiltInflaters();
  const Run first = InflateWith(bodies.front(), stream, declared, crc, read_len, buffer_len);
  for (std::size_t i = 1; i < bodies.size(); ++i) {
    const Run other = InflateWith(bodies[i], stream, declared, crc, read_len, buffer_len);
    if (Same(first, other)) continue;
    std::fprintf(stderr, "%s: %s\n%s: %s\n", bodies.front().name, Describe(first).c_str(),
                 bodies[i].name, Describe(other).c_str());
    std::abort();
  }
  return 0;
}
