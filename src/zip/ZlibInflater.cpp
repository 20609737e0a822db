#include <zlib.h>

#include "zip/Inflater.h"

namespace vandrel::zip {
namespace {

// zlib's return codes onto causes 2 to 9: Z_STREAM_END (1) is 2, Z_NEED_DICT (2) is 3, and the
// errors from Z_ERRNO (-1) to Z_VERSION_ERROR (-6) are 4 to 9.
ZipCause CauseOf(int status) {
  if (status == Z_STREAM_END) return kZipInflateStreamEnd;
  if (status == Z_NEED_DICT) return kZipInflateNeedDict;
  if (status <= Z_ERRNO && status >= Z_VERSION_ERROR) {
    return static_cast<ZipCause>(kZipInflateErrno - 1 - status);
  }
  return kZipGeneric;
}

std::uint32_t Crc32(std::uint32_t crc, const char* bytes, std::size_t size) {
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes), static_cast<z_size_t>(size)));
}

// zlib's raw inflate (window bits -15: no zlib header) and its CRC-32, computed over the output
// as it comes.
class ZlibInflater : public Inflater {
 public:
  ~ZlibInflater() override {
    if (ready_) ::inflateEnd(&stream_);
  }

  std::optional<ZipCause> Start() override {
    const int status = ready_ ? ::inflateReset(&stream_) : ::inflateInit2(&stream_, -MAX_WBITS);
    if (status != Z_OK) return CauseOf(status);
    ready_ = true;
    crc_ = 0;
    return std::nullopt;
  }

  InflateStep Inflate(std::string_view input, char* output, std::size_t capacity) override {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    stream_.next_out = reinterpret_cast<Bytef*>(output);
    stream_.avail_out = static_cast<uInt>(capacity);
    const int status = ::inflate(&stream_, Z_NO_FLUSH);
    InflateStep step;
    step.consumed = input.size() - stream_.avail_in;
    step.produced = capacity - stream_.avail_out;
    crc_ = Crc32(crc_, output, step.produced);
    step.ended = status == Z_STREAM_END;
    // Z_BUF_ERROR only says that no progress was possible; the caller knows whether more input
    // will come.
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      step.fault = CauseOf(status);
    }
    return step;
  }

  bool Exact() const override { return true; }

  std::uint32_t Crc() const override { return crc_; }

  std::uint32_t Checksum(std::uint32_t crc, std::string_view bytes) const override {
    return Crc32(crc, bytes.data(), bytes.size());
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
  std::uint32_t crc_ = 0;
};

}  // namespace

std::unique_ptr<Inflater> MakeZlibInflater() { return std::make_unique<ZlibInflater>(); }

}  // namespace vandrel::zip
