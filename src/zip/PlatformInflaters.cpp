#include "zip/Inflater.h"

namespace vandrel::zip {

std::unique_ptr<Inflater> MakeIsalInflater();

// Both platforms: ISA-L inflates the same streams two to three times as fast as zlib on this
// kind of machine (the Linux program natively, the Windows program under Wine alike); zlib stays
// built, to be picked or compared, and decides every entry ISA-L does not take whole.
std::vector<InflaterBody> PlatformInflaters() {
  return {{"isal", MakeIsalInflater}, {"zlib", MakeZlibInflater}};
}

}  // namespace vandrel::zip
