#include "zip/Inflater.h"

namespace vandrel::zip {

// Windows: zlib, linked into the program. There is no mingw build of ISA-L to link.
std::vector<InflaterBody> PlatformInflaters() { return {{"zlib", MakeZlibInflater}}; }

}  // namespace vandrel::zip
