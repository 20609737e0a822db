#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>

#include "zip/Inflater.h"

namespace vandrel::zip {
namespace {

// ISA-L's inflater over raw deflate, with the CRC-32 computed as it goes (ISAL_GZIP_NO_HDR: the
// gzip checksum, no header or trailer). Its faults are the ones zlib calls Z_DATA_ERROR: a block
// type or stored length that is not valid, a code that decodes to no symbol, a distance further
// back than the stream has come.
class IsalInflater : public Inflater {
 public:
  IsalInflater() : state_(std::make_unique<inflate_state>()) {}

  std::optional<ZipCause> Start() override {
    ::isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP_NO_HDR;
    return std::nullopt;
  }

  InflateStep Inflate(std::string_view input, char* output, std::size_t capacity) override {
    state_->next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(input.data()));
    state_->avail_in = static_cast<std::uint32_t>(input.size());
    state_->next_out = reinterpret_cast<std::uint8_t*>(output);
    state_->avail_out = static_cast<std::uint32_t>(capacity);
    const int status = ::isal_inflate(state_.get());
    InflateStep step;
    // At the end of the stream ISA-L hands back the whole bytes left in its bit buffer, which may
    // have come with an earlier call's input: it never takes less than nothing.
    step.consumed = input.size() - std::min<std::size_t>(state_->avail_in, input.size());
    step.produced = capacity - state_->avail_out;
    step.ended = state_->block_state == ISAL_BLOCK_FINISH;
    if (status == ISAL_INVALID_BLOCK || status == ISAL_INVALID_SYMBOL ||
        status == ISAL_INVALID_LOOKBACK) {
      step.fault = kZipInflateDataError;
    } else if (status == ISAL_NEED_DICT) {
      step.fault = kZipInflateNeedDict;
    } else if (status < 0) {
      step.fault = kZipGeneric;
    }
    return step;
  }

  bool Exact() const override { return false; }

  std::uint32_t Crc() const override { return state_->crc; }

  std::uint32_t Checksum(std::uint32_t crc, std::string_view bytes) const override {
    return ::crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(bytes.data()),
                             bytes.size());
  }

 private:
  // About 85 KiB of tables and window: on the heap, once per reader.
  std::unique_ptr<inflate_state> state_;
};

}  // namespace

std::unique_ptr<Inflater> MakeIsalInflater() { return std::make_unique<IsalInflater>(); }

}  // namespace vandrel::zip
