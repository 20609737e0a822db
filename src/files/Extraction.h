#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "files/FileSystem.h"
#include "files/FolderTree.h"
#include "files/PackageFault.h"
#include "files/WriteOrder.h"
#include "files/WriteOutThread.h"

namespace vandrel::files {

// One entry of a package as the landing sees it.
struct PlannedEntry {
  // Its place in the package, from 0.
  std::int32_t index = 0;
  // Where it lands under the extraction folder: resolved by the rules of that folder's file
  // system (Extraction::Rules), its parts joined by the platform's separator; never empty.
  const std::wstring& path;
  bool folder = false;
  // For a file: the most bytes that it can take; none when the package's reader passes it over,
  // or refuses it, before its file is made.
  std::optional<std::uint64_t> most_bytes;
};

// The entries of one package, in its order: a walk that can be taken more than once, so that the
// paths of a package of many thousand files are never all held at once.
class Plan {
 public:
  virtual ~Plan() = default;
  // Every entry of the package, each of which the log tells of in a line of its own.
  virtual std::size_t EntryCount() const = 0;
  // Calls `visit` with each entry from `first` to `end` - 1 that has a path of its own under the
  // extraction folder, in order, resolved by `rules`: not an entry that must not be written
  // anywhere (one that leads out of the folder, say), nor one that names the folder itself.
  virtual void ForEach(NameRules rules, std::int32_t first, std::int32_t end,
                       const std::function<void(const PlannedEntry&)>& visit) const = 0;
};

class Extraction;
class Refusals;

// A file of the package while its bytes are written, beside its final name (see OutputFile).
// A large one goes to the write-out thread in pieces as it is written. Dropped before it has
// landed, it takes what it wrote with it, once every step handed over for it has run.
class NewFile {
 public:
  NewFile(NewFile&&) = default;
  NewFile& operator=(NewFile&&) = delete;

  // Throws std::system_error when the bytes cannot be written.
  void Write(const char* bytes, std::size_t size);
  // Drops what was written so far and starts the file again, for a second pass from its start.
  void Restart();

 private:
  friend class Extraction;
  NewFile(Extraction& extraction, std::shared_ptr<Folder> folder, std::wstring path,
          const FileStamp& stamp, Durability durability);

  void HandOver();
  void Stage();
  void Join() { waits_.Join(); }
  bool Land();

  Extraction* extraction_;
  std::shared_ptr<Folder> folder_;
  std::wstring path_;
  FileStamp stamp_;
  Durability durability_;
  std::unique_ptr<OutputFile> output_;
  std::uint64_t written_ = 0;
  std::uint64_t handed_ = 0;
  // Once it is handed over: whether it took its stamp.
  std::optional<bool> stamped_;
  // After the output, so that the steps that use it are waited for before it goes.
  HandedWaits waits_;
};

// What the package's reader makes of one entry before its landing: its outcome when it has no
// file (a folder, an entry passed over), else its file, whole and checked.
struct Written {
  bool extracted = false;
  std::optional<NewFile> file;
};

// What happens to the files of one extraction folder, in order. Before the first file: what
// could refuse one of them, and whether they fit on the file systems that they land on, beside
// the old install or only one by one (see Prepare). Then, in one of two forms (see Run), for each
// entry: its folders made, its file given out to be written, handed to the write-out thread,
// moved over its final name in order and told of. At the end (Sweep): the helper's leftovers
// beside the files that it wrote.
class Extraction {
 public:
  // Told each entry's outcome, once it is final: true when its file (or folder) was written.
  using Told = std::function<void(std::int32_t index, bool extracted)>;
  // Writes entry `index`; throws on a failure that ends the extraction.
  using WriteEntry = std::function<Written(std::int32_t index)>;

  // Files land under `folder` (empty: the current directory) as `durability` says, the waits
  // for their bytes running on `worker`. `files`, `worker` and `plan` outlive it.
  Extraction(FileSystem& files, WriteOutWorker& worker, Durability durability, const Plan& plan,
             const std::wstring& folder);
  ~Extraction();
  Extraction(const Extraction&) = delete;
  Extraction& operator=(const Extraction&) = delete;

  // The rules by which the package's names are read in the extraction folder: those of its file
  // system, looked at once. On Linux a FAT or exFAT drive takes the names that Windows takes, and
  // passes over what Windows passes over (a device's name, a stream).
  NameRules Rules();

  // Writes entries `first` to `end` - 1 with `write`, in order, and tells `told` of each in the
  // same order, once its file has taken its name (see Run in Extraction.cpp). Before the first
  // entry of the first run, throws std::system_error with no file touched when the package
  // cannot land whole (see Prepare). Throws what `write` throws, or a failure of the landing,
  // after telling of every entry before it; where the files are all written before the first
  // move, a failure before that move, other than a PackageFault, tells of no entry and leaves
  // nothing of the update behind.
  void Run(std::int32_t first, std::int32_t end, const WriteEntry& write, const Told& told);

  // The folder of a folder entry at `path` (relative, as planned), given `dos_attributes`. False
  // when a link on its way leads out of the extraction folder (see FileSystem::OpenFolder);
  // true otherwise, also when the folder cannot be made.
  bool MakeFolder(const std::wstring& path, std::uint32_t dos_attributes);
  // The file at `path` (relative, as planned), its folder made first; none when a link on its
  // way leads out of the extraction folder. Throws std::system_error when it cannot be created.
  std::optional<NewFile> StartFile(const std::wstring& path, const FileStamp& stamp);

  // Removes the helper's leftovers of the package's files from each folder that it wrote a file
  // into and did not make.
  void Sweep();

 private:
  friend class NewFile;

  // What is known of the file system of a folder under the extraction folder, and whether the
  // folder was there when it was first looked at.
  struct FolderVolume {
    std::optional<VolumeFacts> volume;
    bool existed = false;
  };

  // Every file written beside its final name before the first move; else each written and moved
  // in turn, the next written while the one before waits for its move, or only after it.
  enum class Form { kStaged, kOverlapped, kOneAtATime };

  void Prepare();
  Form ChooseForm();
  void RunStaged(std::int32_t first, std::int32_t end, const WriteEntry& write, const Told& told);
  void RunOrdered(std::int32_t first, std::int32_t end, const WriteEntry& write, const Told& told);
  void RemoveMadeFolders();
  static void LandAndTell(std::int32_t index, NewFile& file, const Told& told);
  static void LandAndTell(std::int32_t index, OutputFile& file, Durability durability, bool stamped,
                          const Told& told);
  template <typename Visit>
  void ForEachEntry(Visit visit);
  template <typename Visit>
  void ForEachEntry(std::int32_t first, std::int32_t end, Visit visit);
  const NameLimits& Names();
  const FolderVolume& VolumeOfFolder(const std::wstring& relative);
  Durability DurabilityIn(const std::wstring& relative);
  const std::optional<VolumeFacts>& LogVolume();
  const OpenedFolder& OpenIn(const std::wstring& relative);
  std::future<void> HandStep(std::function<void()> step);

  FileSystem& files_;
  WriteOutWorker& worker_;
  const Durability durability_;
  const Plan& plan_;
  // The extraction folder without its trailing separators, as paths under it are joined to it.
  const std::wstring folder_;
  bool prepared_ = false;
  Form form_ = Form::kOneAtATime;
  // What the pre-check found, kept for the look at the old files before the first move.
  std::unique_ptr<Refusals> refusals_;
  // Set on the write-out thread when a step of a file's landing fails (see HandStep).
  std::atomic<bool> landing_failed_{false};
  std::optional<NameLimits> names_;
  // The file system of each folder that the package writes into, looked at once, by its path
  // under the extraction folder.
  FolderTree<FolderVolume> volumes_;
  // The log's file system, once asked; none when there is no log or it cannot be told.
  std::optional<std::optional<VolumeFacts>> log_volume_;
  // The folders held open, by their paths under the extraction folder: one by one, the folder
  // opened last, as a package's files come folder by folder and each file of a folder is made in
  // it without a walk to it; staged, every folder opened (see OpenIn).
  std::unordered_map<std::wstring, OpenedFolder> opened_;
  // The folders that files were written into, by their paths under the extraction folder, each
  // with whether this update made it.
  std::unordered_map<std::wstring, bool> file_folders_;
  // The folders that files were written into and that this update did not make.
  std::set<std::wstring> written_folders_;
};

}  // namespace vandrel::files
