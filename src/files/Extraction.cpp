#include "files/Extraction.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "files/OwnNames.h"
#include "files/Refusals.h"
#include "files/SpaceCheck.h"
#include "files/Sweep.h"
#include "log/Log.h"
#include "platform/Text.h"

namespace vandrel::files {
namespace {

// The bytes of a file that are handed to the write-out thread at a time while it is written. The
// disk of this project's benchmarks writes 512 MiB in about half a second: a piece is a few
// milliseconds of its time, and the page cache holds far more.
constexpr std::uint64_t kPieceBytes = 8 * 1024 * 1024;

// The files written beside their final names whose bytes may still be on their way to the disk at
// once: each holds its descriptor until then, and the write-out thread's queue grows with them.
// Enough that the thread always has the next file's wait at hand.
constexpr std::size_t kWritingAtMost = 64;

// F with its trailing separators removed, a separator, and the relative path. An empty F is the
// current directory, not the root that a leading separator would make of it.
std::wstring JoinPath(const std::wstring& folder, const std::wstring& relative) {
  if (folder.empty()) return relative;
  const std::size_t kept = folder.find_last_not_of(std::wstring{L'/', kPathSeparator});
  std::wstring path = kept == std::wstring::npos ? std::wstring() : folder.substr(0, kept + 1);
  if (relative.empty()) return path.empty() ? folder : path;
  path += kPathSeparator;
  path += relative;
  return path;
}

// The folder of a path that JoinPath made (empty: the current directory), and its name.
std::wstring FolderOf(const std::wstring& path) {
  const std::size_t last = path.rfind(kPathSeparator);
  if (last == std::wstring::npos) return std::wstring();
  return path.substr(0, last == 0 ? 1 : last);
}

std::wstring_view NameOf(std::wstring_view path) {
  const std::size_t last = path.rfind(kPathSeparator);
  return last == std::wstring_view::npos ? path : path.substr(last + 1);
}

// The folder of a path relative to the extraction folder: empty for one directly in it.
std::wstring RelativeFolderOf(const std::wstring& relative) {
  const std::size_t last = relative.rfind(kPathSeparator);
  return last == std::wstring::npos ? std::wstring() : relative.substr(0, last);
}

}  // namespace

NewFile::NewFile(Extraction& extraction, std::shared_ptr<Folder> folder, std::wstring path,
                 const FileStamp& stamp, Durability durability)
    : extraction_(&extraction),
      folder_(std::move(folder)),
      path_(std::move(path)),
      stamp_(stamp),
      durability_(durability),
      output_(extraction.files_.CreateOutputFileIn(folder_, path_, stamp_)) {}

// A large file's bytes are flushed piece by piece on the write-out thread while the rest of it
// is written, so that the waits before its move and in its log line are for its last piece alone.
void NewFile::Write(const char* bytes, std::size_t size) {
  output_->Write(bytes, size);
  written_ += size;
  if (durability_ != Durability::kNone && written_ - handed_ >= kPieceBytes) {
    waits_.Add(
        extraction_->HandStep([file = output_.get(), offset = handed_,
                               length = written_ - handed_] { file->FlushPiece(offset, length); }));
    handed_ = written_;
  }
}

void NewFile::Restart() {
  waits_.Drop();
  output_.reset();
  output_ = extraction_->files_.CreateOutputFileIn(folder_, path_, stamp_);
  written_ = handed_ = 0;
}

// The file's stamp, and where the update makes its files durable, the rest of its landing handed
// to the write-out thread: the wait for its bytes, then its close and move. The waits for the
// disk are the most of a small file's time, and the thread takes them all.
void NewFile::HandOver() {
  stamped_ = output_->ApplyStamp();
  if (durability_ == Durability::kNone) return;
  waits_.Add(extraction_->HandStep([file = output_.get(), durability = durability_] {
    WaitForBytes(*file, durability);
    PutInPlace(*file, durability);
  }));
}

// A file that waits beside its final name for the rest of the package: its stamp, and its bytes
// on their way to the disk on the write-out thread, after which it lets go of its descriptor
// (see OutputFile::Park). Its move comes only when every file is written (see RunStaged).
void NewFile::Stage() {
  stamped_ = output_->ApplyStamp();
  if (durability_ == Durability::kNone) return output_->Park();
  waits_.Add(extraction_->HandStep([file = output_.get(), durability = durability_] {
    WaitForBytes(*file, durability);
    file->Park();
  }));
}

// The file's last steps, up to the move over its final name, once what was handed over for it
// has run; true unless its attributes could not be set.
bool NewFile::Land() {
  waits_.Join();
  if (!stamped_) return FinishFile(*output_, durability_);
  if (durability_ == Durability::kNone) PutInPlace(*output_, durability_);
  return *stamped_;
}

// Tells of a file once it has landed. A failure after its move (its close, its folder's flush)
// still tells of it first: the file is new, and the log says so before the failure.
void Extraction::LandAndTell(std::int32_t index, NewFile& file, const Told& told) {
  bool stamped = false;
  try {
    stamped = file.Land();
  } catch (...) {
    if (file.output_->Moved()) told(index, true);
    throw;
  }
  told(index, stamped);
}

void Extraction::LandAndTell(std::int32_t index, OutputFile& file, Durability durability,
                             bool stamped, const Told& told) {
  try {
    PutInPlace(file, durability);
  } catch (...) {
    if (file.Moved()) told(index, true);
    throw;
  }
  told(index, stamped);
}

Extraction::Extraction(FileSystem& files, WriteOutWorker& worker, Durability durability,
                       const Plan& plan, const std::wstring& folder)
    : files_(files),
      worker_(worker),
      durability_(durability),
      plan_(plan),
      folder_(JoinPath(folder, std::wstring())) {}

Extraction::~Extraction() = default;

NameRules Extraction::Rules() { return Names().rules; }

const NameLimits& Extraction::Names() {
  if (!names_) names_ = files_.NamesIn(folder_);
  return *names_;
}

// The entries are written in one of two forms, as Prepare chose for the package.
void Extraction::Run(std::int32_t first, std::int32_t end, const WriteEntry& write,
                     const Told& told) {
  landing_failed_ = false;
  if (first >= end) return;
  Prepare();
  if (form_ == Form::kStaged) return RunStaged(first, end, write, told);
  RunOrdered(first, end, write, told);
}

// Whole or nothing: every file is written beside its final name, under its temporary name, and
// its bytes reach the disk (on the write-out thread, while the next file is written), before the
// first old file is replaced. What no check foresaw (a disk filled meanwhile, an I/O error, a
// quota) then fails while the install is still whole: every temporary file and every folder that
// the update made go again, no entry is told of, and the failure is thrown. What is at each
// final name is looked at once more, just before the first move (see Refusals::Replaces), as it
// may have changed while the package was written. Then each file is moved over its final name in
// the package's order on the thread that reads the package (the install's worker), and told of, as
// the one-by-one form tells of it. A package found damaged half way (PackageFault) is told as it
// always was: the entries before the damage take their places, then the damage is thrown.
void Extraction::RunStaged(std::int32_t first, std::int32_t end, const WriteEntry& write,
                           const Told& told) {
  // A file once its bytes are on their way no longer needs what it was written with, nor its
  // output: it is let go of (OutputFile::Release), and only the number of its temporary name is
  // kept, so that a package of 20,000 files holds little more than their outcomes while it waits.
  // Its folder stays open (see OpenIn) and its name is in the plan. Each entry keeps its outcome,
  // at its place from `first`.
  struct Waiting {
    bool extracted;
    bool stamped = false;
    Durability durability = Durability::kNone;
    std::optional<std::uint64_t> parked = std::nullopt;
  };
  std::vector<Waiting> waiting;
  waiting.reserve(static_cast<std::size_t>(end - first));
  // The files whose bytes may still be on their way, with their places in `waiting`.
  std::deque<std::pair<std::size_t, NewFile>> writing;
  const auto settle_oldest = [&] {
    auto& [at, file] = writing.front();
    file.Join();
    waiting[at].stamped = *file.stamped_;
    waiting[at].durability = file.durability_;
    waiting[at].parked = file.output_->Release();
    writing.pop_front();
  };
  // Each file let go of, in the package's order, taken up again by its folder and final name.
  std::int32_t written_end = first;
  const auto for_each_parked = [&](const auto& visit) {
    ForEachEntry(first, written_end, [&](const PlannedEntry& entry, const std::wstring& path) {
      Waiting& file = waiting[static_cast<std::size_t>(entry.index - first)];
      if (!file.parked) return;
      const std::uint64_t number = *file.parked;
      file.parked.reset();
      visit(entry.index, file,
            files_.TakeUpParked(opened_.at(RelativeFolderOf(entry.path)).folder, path, number));
    });
  };
  const auto drop_parked = [&] { for_each_parked([](auto, auto&, auto) {}); };
  std::exception_ptr damage;
  try {
    for (std::int32_t i = first; i < end; ++i) {
      std::optional<Written> written;
      try {
        written.emplace(write(i));
      } catch (const PackageFault&) {
        damage = std::current_exception();
        break;
      }
      written_end = i + 1;
      waiting.push_back({.extracted = written->extracted});
      if (written->file) {
        written->file->Stage();
        writing.emplace_back(waiting.size() - 1, std::move(*written->file));
      }
      if (writing.size() > kWritingAtMost) settle_oldest();
      // A step that failed on the write-out thread ends the writing; the wait below throws it.
      if (landing_failed_) break;
    }
    while (!writing.empty()) settle_oldest();
    ForEachEntry(first, written_end, [&](const PlannedEntry& entry, const std::wstring&) {
      if (!entry.folder && entry.most_bytes) refusals_->Replaces(entry.path);
    });
  } catch (...) {
    // Each file goes with its temporary name, once the steps handed over for it have run.
    writing.clear();
    drop_parked();
    RemoveMadeFolders();
    throw;
  }
  // The entries without a file are told of in their places among the moves.
  std::size_t told_end = 0;
  const auto tell_up_to = [&](std::size_t place) {
    for (; told_end < place; ++told_end) {
      told(first + static_cast<std::int32_t>(told_end), waiting[told_end].extracted);
    }
  };
  try {
    for_each_parked([&](std::int32_t index, Waiting& file, std::unique_ptr<OutputFile> output) {
      tell_up_to(static_cast<std::size_t>(index - first));
      ++told_end;
      LandAndTell(index, *output, file.durability, file.stamped, told);
    });
  } catch (...) {
    drop_parked();
    throw;
  }
  tell_up_to(waiting.size());
  if (damage) std::rethrow_exception(damage);
}

// Where the package does not fit beside the old install, each file lands on the write-out thread
// while the next entry is written: entry k is stamped and handed over once it is written, its
// write-out, close and move run on the thread, and it is told of only once entry k + 1 is written
// and k has landed, so that waiting for k's bytes to reach the disk costs little, and the flush
// of k's log line carries k + 1's bytes on their way as well. Each file's steps keep their order:
// stamp, write-out, close, move, log line. No more than two files are written and not yet landed
// at any time, as the space check counts; where the package fits only one at a time, each lands
// before the next is written. Every entry is told of in order, and before a failure that a later
// entry meets; a failure to land an entry stands in the place of a later entry's, as it would
// have come first.
void Extraction::RunOrdered(std::int32_t first, std::int32_t end, const WriteEntry& write,
                            const Told& told) {
  const bool overlapped = form_ == Form::kOverlapped;
  std::optional<std::pair<std::int32_t, NewFile>> pending;
  const auto land_pending = [&] {
    if (!pending) return;
    // Out of `pending` before it lands, so that a failure to land it is met only once.
    auto [index, file] = std::move(*pending);
    pending.reset();
    LandAndTell(index, file, told);
  };
  try {
    for (std::int32_t i = first; i < end; ++i) {
      Written written = write(i);
      if (written.file && overlapped) written.file->HandOver();
      land_pending();
      if (written.file && overlapped) {
        pending.emplace(i, std::move(*written.file));
      } else if (written.file) {
        LandAndTell(i, *written.file, told);
      } else {
        told(i, written.extracted);
      }
    }
  } catch (...) {
    land_pending();
    throw;
  }
  land_pending();
}

// The folders that the update made, taken away again when it stops before its first move, each
// before the folder that holds it. The folders held open are let go first: Windows holds its
// folders so that no one may remove them.
void Extraction::RemoveMadeFolders() {
  opened_.clear();
  for (const std::wstring& relative : refusals_->MissingFolders()) {
    files_.RemoveEmptyFolder(folder_, relative);
  }
}

// Before the first file is written: whether a file system would refuse one of the package's
// files (see Refusals), and how the package fits on the file systems that its files land on:
// every file beside the old install, each written before the first is moved (the staged form);
// else one by one, each file written while the one before it waits for its move, which keeps two
// temporary files alive at once, or only after it. A package that cannot fit either way stops
// here, with no file touched, as a full disk stops an extraction (std::system_error). A file
// system that does not answer is not checked.
void Extraction::Prepare() {
  if (prepared_) return;
  form_ = ChooseForm();
  prepared_ = true;
}

Extraction::Form Extraction::ChooseForm() {
  refusals_ = std::make_unique<Refusals>(files_, folder_, kPathSeparator, Names());
  Refusals& refusals = *refusals_;
  std::vector<PlannedVolume> volumes;
  std::vector<PlannedFile> planned;
  planned.reserve(plan_.EntryCount());
  std::unordered_map<std::uint64_t, std::size_t> volume_index;
  // The folders of one pool may tell different allocation units (see the Linux VolumeOf): the
  // least of them.
  const auto index_of = [&](const VolumeFacts& facts) {
    const auto [at, added] = volume_index.emplace(facts.id, volumes.size());
    if (added) {
      volumes.push_back({.facts = facts});
    } else {
      std::uint64_t& unit = volumes[at->second].facts.allocation_unit;
      unit = std::min(unit, facts.allocation_unit);
    }
    return at->second;
  };
  // One walk over the package looks at what could refuse it and gathers what it spends. Folder
  // entries are looked at too, so that the folders they make are counted. A package's files come
  // folder by folder: what is known of the folder of the file before is kept at hand.
  std::unordered_set<std::wstring> folders_written;
  std::vector<std::wstring> folder_entries;
  std::optional<std::wstring> last_folder;
  std::optional<std::size_t> last_volume;
  ForEachEntry([&](const PlannedEntry& entry, const std::wstring& path) {
    if (entry.folder) {
      refusals.Folder(entry.path);
      VolumeOfFolder(entry.path);
      folder_entries.push_back(entry.path);
      return;
    }
    if (!entry.most_bytes) return;
    refusals.File(entry.path);
    std::wstring folder = RelativeFolderOf(entry.path);
    if (!last_folder || folder != *last_folder) {
      const FolderVolume& facts = VolumeOfFolder(folder);
      last_volume = facts.volume ? std::optional(index_of(*facts.volume)) : std::nullopt;
      const bool first_file_there = folders_written.insert(folder).second;
      if (first_file_there && last_volume && facts.existed) {
        ++volumes[*last_volume].folders_written;
      }
      last_folder = std::move(folder);
    }
    if (!last_volume) return;
    planned.push_back({.volume = static_cast<std::uint32_t>(*last_volume),
                       .size = *entry.most_bytes,
                       .name_length = static_cast<std::uint32_t>(NameOf(path).size())});
  });
  volumes_.ForEachNode([&](const FolderTree<FolderVolume>::Node& node) {
    if (node.value && !node.value->existed && node.value->volume) {
      ++volumes[index_of(*node.value->volume)].new_folders;
    }
  });
  // The log writes a line for each entry, on its own file system: counted where it shares a
  // space pool with the package's files, and on every volume where either pool cannot be told.
  if (const std::optional<VolumeFacts>& log = LogVolume()) {
    for (PlannedVolume& volume : volumes) {
      if (volume.facts.id == log->id || !volume.facts.pool_certain || !log->pool_certain) {
        volume.log_lines = plan_.EntryCount();
      }
    }
  }
  // The staged form holds every file's temporary name at once, and every folder that it opens
  // open: the folders that files wait in, and those of the folder entries.
  if (FitsBeside(volumes, planned)) {
    const std::optional<std::size_t> held = files_.FoldersHeldAtMost();
    folders_written.insert(folder_entries.begin(), folder_entries.end());
    if (!held || folders_written.size() <= *held) return Form::kStaged;
  }
  // One by one, what is at each final name must take the move before the first file is written.
  // Only a package that does not fit as if every file were new pays a look at what each file it
  // replaces frees. A name that the package writes twice replaces its own earlier file the
  // second time.
  Fit fit = FitOnVolumes(volumes, planned);
  const bool credit = fit != Fit::kOverlapped;
  std::unordered_map<std::wstring, std::uint64_t> written_before;
  std::size_t k = 0;
  ForEachEntry([&](const PlannedEntry& entry, const std::wstring& path) {
    if (entry.folder || !entry.most_bytes) return;
    refusals.Replaces(entry.path);
    if (!credit) return;
    const FolderVolume& facts = VolumeOfFolder(RelativeFolderOf(entry.path));
    if (!facts.volume) return;
    PlannedFile& file = planned[k++];
    const auto earlier = written_before.find(path);
    const auto old = earlier != written_before.end()
                         ? std::optional(OldFileSpace{.bytes = earlier->second, .inode = true})
                         : files_.SpaceOfOldFile(path);
    written_before[path] = *entry.most_bytes;
    if (!old) return;
    file.replaces = true;
    if (!volumes[file.volume].facts.frees_replaced) return;
    file.freed = old->bytes;
    file.frees_inode = old->inode;
  });
  if (credit) fit = FitOnVolumes(volumes, planned);
  if (fit == Fit::kNone) {
    throw std::system_error(std::make_error_code(std::errc::no_space_on_device),
                            "the package does not fit");
  }
  return fit == Fit::kOverlapped ? Form::kOverlapped : Form::kOneAtATime;
}

// Calls `visit` with each entry of the plan from `first` to `end` - 1 and its path under the
// extraction folder. A walk over a part of the package costs that part alone: a reader that
// extracts the entries one at a time runs the landing once for each.
template <typename Visit>
void Extraction::ForEachEntry(std::int32_t first, std::int32_t end, Visit visit) {
  plan_.ForEach(Rules(), first, end, [&](const PlannedEntry& entry) {
    const std::wstring path = JoinPath(folder_, entry.path);
    visit(entry, path);
  });
}

template <typename Visit>
void Extraction::ForEachEntry(Visit visit) {
  ForEachEntry(0, static_cast<std::int32_t>(plan_.EntryCount()), std::move(visit));
}

// The file system of the folder `relative` under the extraction folder: its own when it is
// there, else that of the nearest folder above it that is, where it will be made. One look per
// folder: a folder inside the extraction folder may be another file system (a mount point, a
// junction to another drive), with its own free space and its own flushes. The folders above one
// that is not there are looked at top down, each once, down to the first that is not there
// either.
const Extraction::FolderVolume& Extraction::VolumeOfFolder(const std::wstring& relative) {
  FolderTree<FolderVolume>::Node& node =
      volumes_.Walk(relative, kPathSeparator, [](auto&, auto) {});
  if (node.value) return *node.value;
  FolderVolume facts{.volume = files_.VolumeOf(JoinPath(folder_, relative))};
  facts.existed = facts.volume.has_value();
  if (!facts.existed && !relative.empty()) {
    FolderTree<FolderVolume>::Node& root = volumes_.Root();
    if (!root.value) root.value = FolderVolume{.volume = files_.VolumeOf(folder_)};
    FolderVolume above = *root.value;
    above.existed = true;
    volumes_.Walk(relative, kPathSeparator,
                  [&](FolderTree<FolderVolume>::Node& on_way, std::size_t end) {
                    if (end == relative.size()) return;
                    if (!on_way.value) {
                      FolderVolume looked;
                      if (above.existed) {
                        looked.volume = files_.VolumeOf(JoinPath(folder_, relative.substr(0, end)));
                        looked.existed = looked.volume.has_value();
                      }
                      if (!looked.existed) looked.volume = above.volume;
                      on_way.value = looked;
                    }
                    above = *on_way.value;
                  });
    facts.volume = above.volume;
  }
  node.value = std::move(facts);
  return *node.value;
}

// How files that land in the folder `relative` reach the disk: decided by its file system and
// the log's.
Durability Extraction::DurabilityIn(const std::wstring& relative) {
  if (durability_ != Durability::kByLogFlush) return durability_;
  return DurabilityFor(durability_, VolumeOfFolder(relative).volume, LogVolume());
}

const std::optional<VolumeFacts>& Extraction::LogVolume() {
  if (!log_volume_) {
    const std::wstring log_folder = LogFileFolder();
    log_volume_ = log_folder.empty() ? std::nullopt : files_.VolumeOf(log_folder);
  }
  return *log_volume_;
}

bool Extraction::MakeFolder(const std::wstring& path, std::uint32_t dos_attributes) {
  const FolderChain chain = OpenIn(path).chain;
  if (chain == FolderChain::kOutside) return false;
  if (chain != FolderChain::kFailed)
    files_.SetFolderAttributes(JoinPath(folder_, path), dos_attributes);
  return true;
}

// The file's folder is made, and marked to be swept of the helper's leftovers when the
// extraction is done unless this update made it: a folder that this update made holds nothing
// that an earlier update left, so a fresh install lists no folder but the one it was given.
std::optional<NewFile> Extraction::StartFile(const std::wstring& path, const FileStamp& stamp) {
  std::wstring relative_folder = RelativeFolderOf(path);
  const OpenedFolder& opened = OpenIn(relative_folder);
  if (opened.chain == FolderChain::kOutside) return std::nullopt;
  if (opened.chain == FolderChain::kFailed) {
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "the folder of a file cannot be made");
  }
  const Durability durability = DurabilityIn(relative_folder);
  std::shared_ptr<Folder> folder = opened.folder;
  const auto [known, added] =
      file_folders_.emplace(std::move(relative_folder), opened.chain == FolderChain::kMade);
  if (!known->second) written_folders_.insert(JoinPath(folder_, known->first));
  return NewFile(*this, std::move(folder), JoinPath(folder_, path), stamp, durability);
}

// The folder `relative`, made where it is not there, and opened: the one opened last is kept,
// so that the files of one folder are made in it without a walk to it each; one that could not
// be opened is tried again for the next entry. A new folder's name lies in its parent, which no
// flush of a file in the new folder carries on FAT and exFAT: where files are flushed one by
// one, the parent is flushed too, before any file in the folder is told of, as the parent's file
// system decides. The folders that one OpenFolder makes are all new, on the file system of the
// nearest folder above them that is there, whose parent's decides for them all.
const OpenedFolder& Extraction::OpenIn(const std::wstring& relative) {
  const auto known = opened_.find(relative);
  if (known != opened_.end() && known->second.chain != FolderChain::kFailed) return known->second;
  // One by one, the files of a folder that the package comes back to later are made in it after
  // another walk. Staged, every folder stays open until the moves are done: each waiting file
  // holds its folder, and a package that changes folder with every file would otherwise hold a
  // descriptor for every file, not for every folder (20,000 against 305 for the benchmarks'
  // small package, past the bound on open files).
  if (form_ != Form::kStaged) opened_.clear();
  return opened_
      .insert_or_assign(relative, files_.OpenFolder(folder_, relative, true,
                                                    DurabilityIn(RelativeFolderOf(relative)) ==
                                                        Durability::kFlushEachFile))
      .first->second;
}

// Hands `step` of a file's landing to the write-out thread. The extraction ends at the first step
// that fails there, a piece of a file or a file's landing: every step after it fails without
// being taken, so that no file after it, nor the rest of the same file, takes its name.
std::future<void> Extraction::HandStep(std::function<void()> step) {
  return worker_.Hand([this, step = std::move(step)] {
    if (landing_failed_) {
      throw std::system_error(std::make_error_code(std::errc::io_error),
                              "a write-out before it failed");
    }
    try {
      step();
    } catch (...) {
      landing_failed_ = true;
      throw;
    }
  });
}

// Each folder written into is listed once, at the end, so that an aside file whose program ended
// during the update goes too. A leftover is rare, and the names that the package writes are
// gathered only when one is found, so that a package of many thousand files costs no more than
// the listing of its folders. The folders held open for the moves are let go first: a reader that
// lands the package one entry at a time keeps them from one entry to the next, or each file's
// folder was opened again (20,000 more walks for the benchmarks' small package).
void Extraction::Sweep() {
  opened_.clear();
  std::optional<std::unordered_map<std::wstring, std::unordered_set<std::wstring>>> written;
  const auto gather = [&] {
    written.emplace();
    ForEachEntry([&](const PlannedEntry& entry, const std::wstring& path) {
      if (!entry.folder) {
        (*written)[FolderOf(path)].emplace(KeptName(NameOf(path)));
      }
    });
  };
  for (const std::wstring& folder : written_folders_) {
    RemoveLeftovers(files_, folder, [&](std::wstring_view kept_name) {
      if (!written) gather();
      const auto names = written->find(folder);
      return names != written->end() && names->second.count(std::wstring(kept_name)) > 0;
    });
  }
}

}  // namespace vandrel::files
