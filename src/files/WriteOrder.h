#pragma once

#include <optional>
#include <string>

#include "files/FileSystem.h"

namespace vandrel::files {

// How the files that an update writes reach the disk before anything says that they are there.
// NTFS and ext4 journal names and sizes, not bytes: without a flush, a move over the final name
// can reach the disk before the bytes that it names, and after a power cut the file reads as
// zeros or is empty while the log says it was written.
enum class Durability {
  // Nothing is flushed. Each file still lands whole or not at all while the system runs, as
  // other extractors write theirs: the reader is timed against them this way.
  kNone,
  // Each file's bytes are written out before its move, without flushing the disk's cache; the
  // flushed log line that follows commits the file system's journal and flushes the disk's
  // cache, and so carries the bytes and the move with it. For a file system whose every flush
  // commits all that came before it (VolumeFacts::flush_commits_all), the log on it too.
  kWriteOut,
  // Each file is flushed before its move and the move is flushed after it: where the log's
  // flush does not carry the file.
  kFlushEachFile,
  // kWriteOut where the log's flush carries the files of the folder, else kFlushEachFile: what
  // the program does, whose every file is followed by its flushed log line.
  kByLogFlush,
};

// The durability that files written onto the file system `target` need, when `rule` is
// kByLogFlush decided by that file system and the log's, `log` (none: no log, or a file system
// that cannot be told; so is `target`).
Durability DurabilityFor(Durability rule, const std::optional<files::VolumeFacts>& target,
                         const std::optional<files::VolumeFacts>& log);

// Takes a written file through its last steps, in this order: its stamp; its bytes to the disk
// (WaitForBytes); closing it and its move over the final name, made durable where each file is
// flushed (PutInPlace). A move that need not be durable comes before the close, so that Windows
// renames the file through the handle that wrote it. Throws std::system_error where a step fails
// (the file stays at its temporary name, which is removed, until the move). True unless the
// attributes could not be set. The reader takes the same steps with the wait on its write-out
// thread.
bool FinishFile(files::OutputFile& file, Durability durability);
void WaitForBytes(files::OutputFile& file, Durability durability);
void PutInPlace(files::OutputFile& file, Durability durability);

// Replaces the file `to` with a copy of `from`, whole or not at all: the copy is written beside
// it and moved over it. True once the copy is on the disk under the name `to`, so that the
// caller may delete `from`. Removes what earlier copies left beside `to` (see RemoveLeftoversOf)
// either way.
bool ReplaceWithCopy(files::FileSystem& files, const std::wstring& from, const std::wstring& to,
                     wchar_t separator);

}  // namespace vandrel::files
