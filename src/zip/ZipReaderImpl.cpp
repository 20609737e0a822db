#include "zip/ZipReaderImpl.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "files/Extraction.h"
#include "platform/Text.h"
#include "zip/Inflater.h"
#include "zip/ZipFormat.h"
#include "zip/ZipNames.h"

namespace vandrel::zip {
namespace {

// Big enough that a small entry's local header and data, and often the next entries', come in
// one read, and that a large entry streams in few system calls; small enough that the reader
// stays far below its memory budget.
constexpr std::size_t kBufferLen = 256 * 1024;

// The package's entries as the landing plans them: each entry's path resolved as it will be
// written, and the most bytes that its file can take. The directory is walked again for each
// look rather than held as paths.
class DirectoryPlan : public files::Plan {
 public:
  DirectoryPlan(const Directory& directory, files::FileSystem& files)
      : directory_(directory), files_(files) {}

  std::size_t EntryCount() const override { return directory_.offsets.size(); }

  void ForEach(files::NameRules rules, std::int32_t first, std::int32_t end,
               const std::function<void(const files::PlannedEntry&)>& visit) const override {
    const std::size_t last = std::min(static_cast<std::size_t>(end), directory_.offsets.size());
    for (std::size_t i = static_cast<std::size_t>(first); i < last; ++i) {
      const CentralEntry entry = EntryAt(directory_, i);
      const std::wstring name = DecodeEntryName(entry, files_);
      const auto relative = ResolveEntryPath(name, rules, kPathSeparator);
      if (!relative || relative->empty()) continue;
      const bool folder = IsFolderEntry(entry, name);
      visit({.index = static_cast<std::int32_t>(i),
             .path = *relative,
             .folder = folder,
             .most_bytes = folder ? std::nullopt : MostBytesWritten(entry)});
    }
  }

  // The most bytes that the entry's file can take; none when the reader passes the entry over or
  // refuses it before its file is made.
  std::optional<std::uint64_t> MostBytesWritten(const CentralEntry& entry) const {
    if (entry.flags & kFlagEncrypted) return std::nullopt;
    if (entry.method != kMethodStored && entry.method != kMethodDeflated) return std::nullopt;
    if (files_.Rules() == files::NameRules::kPosix && IsUnixLink(entry)) return std::nullopt;
    return MostBytesOf(entry);
  }

 private:
  const Directory& directory_;
  files::FileSystem& files_;
};

class Reader : public ZipArchiveReader {
 public:
  Reader(std::unique_ptr<files::FileSystem> files, std::unique_ptr<Inflater> inflater,
         files::Durability durability, std::unique_ptr<files::WriteOutWorker> worker)
      : files_(std::move(files)),
        inflater_(std::move(inflater)),
        durability_(durability),
        worker_(std::move(worker)),
        plan_(directory_, *files_) {}

  void Open(const std::wstring& path) override {
    Close();
    path_ = files_->AbsolutePath(path);
    std::unique_ptr<files::PackageFile> package = files_->OpenPackage(path);
    try {
      directory_ = ReadDirectory(*package);
    } catch (const ZipFault& fault) {
      throw CZipException(fault.cause, path_);
    }
    package_ = std::move(package);
  }

  std::int32_t EntryCount() const override {
    return static_cast<std::int32_t>(directory_.offsets.size());
  }

  bool ExtractEntry(std::int32_t index, const std::wstring& folder) override {
    if (!package_ || index < 0 || index >= EntryCount()) {
      throw CZipException(kZipGeneric, path_);
    }
    bool extracted = false;
    Run(index, index + 1, folder, [&](std::int32_t, bool outcome) { extracted = outcome; });
    return extracted;
  }

  void ExtractEntries(const std::wstring& folder, const Landed& landed) override {
    Run(0, EntryCount(), folder, landed);
  }

  // The leftovers are swept on the way out, also when the extraction stopped at a failure.
  ~Reader() override {
    try {
      Close();
    } catch (...) {
      // Sweeping is tidying up: a failure there (memory) must not end the process.
    }
  }

  void Close() override {
    for (auto& [folder, extraction] : extractions_) extraction->Sweep();
    extractions_.clear();
    package_.reset();
    window_.reset();
    directory_ = Directory();
  }

 private:
  // The entries from `first` to `end` - 1, read here and landed under `folder` by its
  // extraction, which tells `told` of each in order.
  void Run(std::int32_t first, std::int32_t end, const std::wstring& folder, const Landed& told) {
    try {
      files::Extraction& extraction = ExtractionIn(folder);
      extraction.Run(
          first, end, [&](std::int32_t index) { return Write(index, extraction); }, told);
    } catch (const ZipFault& fault) {
      throw CZipException(fault.cause, path_);
    }
  }

  // One extraction for each folder that the package is extracted into.
  files::Extraction& ExtractionIn(const std::wstring& folder) {
    auto known = extractions_.find(folder);
    if (known == extractions_.end()) {
      known = extractions_
                  .emplace(folder, std::make_unique<files::Extraction>(*files_, *worker_,
                                                                       durability_, plan_, folder))
                  .first;
    }
    return *known->second;
  }

  // Reads entry `index` into the file that the extraction gives it, or gives the entry's outcome
  // when it has no file.
  files::Written Write(std::int32_t index, files::Extraction& extraction) {
    const CentralEntry entry = EntryAt(directory_, static_cast<std::size_t>(index));
    const std::wstring name = DecodeEntryName(entry, *files_);
    const auto relative = ResolveEntryPath(name, extraction.Rules(), kPathSeparator);
    if (!relative) return {};
    if (IsFolderEntry(entry, name)) {
      return {extraction.MakeFolder(*relative, entry.external_attributes & 0xff), std::nullopt};
    }
    if (relative->empty()) return {};  // a file cannot take the folder's own place

    EnsureBuffers();
    const std::uint64_t data_start = CheckLocalHeader(entry, *window_, directory_.start);
    if (entry.flags & kFlagEncrypted) return {};
    if (entry.method != kMethodStored && entry.method != kMethodDeflated) Fail(kZipBadArchive);
    // No symbolic link is ever made from an entry, so no later entry can be written through one.
    if (files_->Rules() == files::NameRules::kPosix && IsUnixLink(entry)) return {};
    if (entry.flags & kFlagDescriptor) {
      CheckDescriptor(entry, *window_, data_start + entry.compressed_size);
    }

    // The file is written beside its final name and takes that name only once it is whole and
    // checked: when anything below fails, the file is dropped with what it wrote.
    // A folder on the way that is a link leading out of the extraction folder passes the entry
    // over, as a name that leads out of it does.
    std::optional<files::NewFile> file = extraction.StartFile(*relative, StampOf(entry));
    if (!file) return {};
    EntryStreams streams;
    streams.compressed = entry.compressed_size;
    streams.declared = entry.uncompressed_size;
    streams.crc = entry.crc32;
    streams.read = [&](std::uint64_t offset, std::size_t size) {
      return window_->Read(data_start + offset, size);
    };
    streams.write = [&](const char* data, std::size_t size) { file->Write(data, size); };
    streams.restart = [&] { file->Restart(); };
    const InflateResult result = entry.method == kMethodStored
                                     ? Copy(streams)
                                     : InflateEntry(*inflater_, output_.get(), kBufferLen, streams);
    if (result.fault) Fail(*result.fault);
    if (!result.complete) return {};
    if (result.crc != entry.crc32) Fail(kZipBadCrc);
    return {true, std::move(*file)};
  }

  void EnsureBuffers() {
    if (!input_) input_ = std::make_unique<char[]>(kBufferLen);
    if (!output_) output_ = std::make_unique<char[]>(kBufferLen);
    if (!window_) window_ = std::make_unique<PackageWindow>(*package_, input_.get(), kBufferLen);
  }

  // A stored entry's bytes as they lie; no more than the declared size is written.
  InflateResult Copy(const EntryStreams& streams) {
    InflateResult result;
    const std::uint64_t length = std::min(streams.compressed, streams.declared);
    for (std::uint64_t done = 0; done < length;) {
      const std::string_view chunk = streams.read(
          done, static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kBufferLen)));
      if (chunk.empty()) Fail(kZipBadArchive);
      result.crc = inflater_->Checksum(result.crc, chunk);
      streams.write(chunk.data(), chunk.size());
      done += chunk.size();
    }
    result.complete = streams.compressed >= streams.declared;
    return result;
  }

  std::unique_ptr<files::FileSystem> files_;
  std::unique_ptr<Inflater> inflater_;
  const files::Durability durability_;
  const std::unique_ptr<files::WriteOutWorker> worker_;
  std::wstring path_;
  std::unique_ptr<files::PackageFile> package_;
  Directory directory_;
  const DirectoryPlan plan_;
  std::unique_ptr<char[]> input_;
  std::unique_ptr<char[]> output_;
  std::unique_ptr<PackageWindow> window_;
  // Declared last, so that an extraction, which uses all of the above, goes first.
  std::map<std::wstring, std::unique_ptr<files::Extraction>> extractions_;
};

}  // namespace

std::unique_ptr<ZipArchiveReader> MakeZipReader(std::unique_ptr<files::FileSystem> files,
                                                std::unique_ptr<Inflater> inflater,
                                                files::Durability durability,
                                                std::unique_ptr<files::WriteOutWorker> worker) {
  return std::make_unique<Reader>(std::move(files), std::move(inflater), durability,
                                  std::move(worker));
}

}  // namespace vandrel::zip
