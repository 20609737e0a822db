#pragma once

#include <memory>

#include "files/Extraction.h"
#include "files/FileSystem.h"
#include "zip/Inflater.h"
#include "zip/ZipReader.h"

namespace vandrel::zip {

// The reader over the given file system and inflater, its files landed by files::Extraction.
// Every entry streams through two buffers of a fixed size; the central directory is the only
// thing whose memory grows, in proportion to its own size. Files reach the disk as `durability`
// says (see files::Durability), the waits for their bytes running on `worker`.
std::unique_ptr<ZipArchiveReader> MakeZipReader(
    std::unique_ptr<files::FileSystem> files,
    std::unique_ptr<Inflater> inflater = MakeDefaultInflater(),
    files::Durability durability = files::Durability::kNone,
    std::unique_ptr<files::WriteOutWorker> worker = files::MakeWriteOutThread());

}  // namespace vandrel::zip
