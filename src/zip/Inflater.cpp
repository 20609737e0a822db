#include "zip/Inflater.h"

#include <algorithm>
#include <string>

namespace vandrel::zip {

InflateResult InflateEntry(Inflater& inflater, std::uint64_t compressed, std::uint64_t declared,
                           char* buffer, std::size_t buffer_len,
                           const std::function<std::string_view(std::size_t)>& read,
                           const std::function<void(const char*, std::size_t)>& write) {
  InflateResult result;
  if (const auto fault = inflater.Start()) {
    result.fault = fault;
    return result;
  }
  std::string_view pending;
  std::uint64_t input_left = compressed;
  std::uint64_t output_left = declared;
  while (output_left > 0) {
    if (pending.empty() && input_left > 0) {
      pending = read(static_cast<std::size_t>(std::min<std::uint64_t>(input_left, buffer_len)));
      if (pending.empty()) {
        result.fault = kZipBadArchive;
        return result;
      }
      input_left -= pending.size();
    }
    const std::size_t room =
        static_cast<std::size_t>(std::min<std::uint64_t>(output_left, buffer_len));
    const InflateStep step = inflater.Inflate(pending, buffer, room);
    pending.remove_prefix(step.consumed);
    if (step.produced > 0) write(buffer, step.produced);
    output_left -= step.produced;
    if (output_left == 0 || step.ended) break;
    if (step.fault) {
      result.fault = step.fault;
      return result;
    }
    // Nothing more can come out: the compressed bytes ran out before the stream ended.
    if (step.consumed == 0 && step.produced == 0 && pending.empty() && input_left == 0) {
      result.fault = kZipInflateBufError;
      return result;
    }
  }
  result.complete = output_left == 0;
  result.crc = inflater.Crc();
  return result;
}

std::vector<InflaterBody> BuiltInflaters() {
  std::vector<InflaterBody> bodies = PlatformInflaters();
  const std::string configured = VANDREL_INFLATER;
  std::stable_partition(bodies.begin(), bodies.end(),
                        [&](const InflaterBody& body) { return body.name == configured; });
  return bodies;
}

std::unique_ptr<Inflater> MakeDefaultInflater() { return BuiltInflaters().front().make(); }

}  // namespace vandrel::zip
