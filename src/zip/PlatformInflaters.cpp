#include "zip/Inflater.h"

namespace vandrel::zip {

std::unique_ptr<Inflater> MakeIsalInflater();

// Both platforms: ISA-L inflates the same streams two to three times as fast as zlib on this
// kind of machine. Measured here, the Linux reader extracts eight 64 MiB files in 0.44 of zlib's
// time, and the Windows reader under Wine in 0.58 (bench/wine-inflaters.sh). zlib stays built,
// to be picked or compared, and decides every entry that ISA-L does not take whole.
std::vector<InflaterBody> PlatformInflaters() {
  return {{"isal", MakeIsalInflater}, {"zlib", MakeZlibInflater}};
}

}  // namespace vandrel::zip
