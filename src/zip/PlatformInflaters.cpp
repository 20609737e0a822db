#include "zip/Inflater.h"

namespace vandrel::zip {

std::unique_ptr<Inflater> MakeIsalInflater();

// Linux: ISA-L inflates the same streams two to three times as fast as zlib on this kind of
// machine; zlib stays built, to be picked or compared.
std::vector<InflaterBody> PlatformInflaters() {
  return {{"isal", MakeIsalInflater}, {"zlib", MakeZlibInflater}};
}

}  // namespace vandrel::zip
