// The Linux program's version, where a packager or a support engineer reads it without running
// the program (whose command line has no word for it):
//   readelf -p .vandrel.version vandrel-helper
#include "Version.h"

[[gnu::used, gnu::section(".vandrel.version")]] static const char kVersion[] =
    "Vandrel helper " VANDREL_VERSION_TEXT;
