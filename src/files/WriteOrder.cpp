#include "files/WriteOrder.h"

#include <system_error>

#include "files/Sweep.h"

namespace vandrel::files {

Durability DurabilityFor(Durability rule, const std::optional<files::VolumeFacts>& target,
                         const std::optional<files::VolumeFacts>& log) {
  if (rule != Durability::kByLogFlush) return rule;
  // A log on another file system flushes nothing of the target's; btrfs commits the log file
  // alone (seen on a recorded disk: "Result: 1" lines on the disk while their files still held
  // their old bytes).
  if (!target || !log || target->id != log->id || !target->flush_commits_all ||
      !log->flush_commits_all) {
    return Durability::kFlushEachFile;
  }
  return Durability::kWriteOut;
}

bool FinishFile(files::OutputFile& file, Durability durability) {
  const bool stamped = file.ApplyStamp();
  WaitForBytes(file, durability);
  PutInPlace(file, durability);
  return stamped;
}

void WaitForBytes(files::OutputFile& file, Durability durability) {
  if (durability == Durability::kWriteOut) file.WriteOut();
  if (durability == Durability::kFlushEachFile) file.Flush();
}

void PutInPlace(files::OutputFile& file, Durability durability) {
  if (durability == Durability::kFlushEachFile) {
    file.Close();
    file.MoveOverFinal(true);
    return;
  }
  file.MoveOverFinal(false);
  file.Close();
}

bool ReplaceWithCopy(files::FileSystem& files, const std::wstring& from, const std::wstring& to,
                     wchar_t separator) {
  bool replaced = false;
  try {
    // The caller deletes `from` once this says yes, and no log line follows to carry the copy:
    // it is flushed, and its move too, whatever the file system.
    replaced = FinishFile(*files.CopyToTemporary(from, to), Durability::kFlushEachFile);
  } catch (const std::system_error&) {
    // The temporary file is gone; `to` is as it was.
  }
  // Temporary files of copies that a killed helper left are swept, whatever became of this one.
  RemoveLeftoversOf(files, to, separator);
  return replaced;
}

}  // namespace vandrel::files
