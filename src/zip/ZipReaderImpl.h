#pragma once

#include <memory>

#include "platform/ZipFileSystem.h"
#include "zip/Inflater.h"
#include "zip/ZipReader.h"

namespace vandrel::zip {

// The reader over the given file system and inflater. Every entry streams through two buffers
// of a fixed size; the central directory is the only thing whose memory grows, in proportion to
// its own size.
std::unique_ptr<ZipArchiveReader> MakeZipReader(
    std::unique_ptr<platform::ZipFileSystem> files,
    std::unique_ptr<Inflater> inflater = MakeDefaultInflater());

}  // namespace vandrel::zip
