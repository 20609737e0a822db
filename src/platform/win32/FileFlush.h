#pragma once

// How an output file's bytes reach the disk on Windows: written out, without the flush of the
// disk's cache, or flushed whole. The two system calls are taken through FlushCalls, so that a
// test can put stand-ins in their place and see which handle and flags they are given: Wine 8
// does not export NtFlushBuffersFileEx, and the write-out path is otherwise never taken there.

#include "platform/win32/Windows.h"

namespace vandrel::win32 {

// The flags of NtFlushBuffersFileEx, as its reference documents them (the same values as the
// driver kit's ntifs.h; mingw-w64's headers in Debian 12 define none):
//   FLUSH_FLAGS_FILE_DATA_ONLY       0x1  the file's data written, not its metadata, and the
//                                         disk's cache not flushed
//   FLUSH_FLAGS_NO_SYNC              0x2  the file's data and metadata written, and the disk's
//                                         cache not flushed
//   FLUSH_FLAGS_FILE_DATA_SYNC_ONLY  0x4  the data and the metadata needed to read it back
//                                         written, and the disk's cache flushed (Windows 10 and
//                                         later, NTFS only)
// A write-out wants 0x2: a new file's size and allocation reach the disk with its bytes, and the
// flush of the log line that follows flushes the disk's cache once for all.
constexpr ULONG kFlushFlagsNoSync = 0x2;

// NtFlushBuffersFileEx(file, flags, parameters, parameters' size, IO_STATUS_BLOCK*): an
// NTSTATUS, 0 for success.
using FlushBuffersFileEx = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PVOID);
using FlushFileBuffersCall = BOOL(WINAPI*)(HANDLE);

// The calls that write a file out and flush it, or the stand-ins a test puts in their place.
struct FlushCalls {
  // ntdll's, Windows 8 and later; none where ntdll lacks it.
  FlushBuffersFileEx flush_buffers_file_ex;
  FlushFileBuffersCall flush_file_buffers;
};

// The calls in use: ntdll's NtFlushBuffersFileEx, looked up once, and FlushFileBuffers, until a
// test sets others (and puts these back when it is done).
FlushCalls& FileFlushCalls();

// Writes the file's bytes and metadata out to the disk without flushing the disk's cache: the
// flush of a log line that follows carries them. Where NtFlushBuffersFileEx is missing or refuses,
// FlushFileBuffers does the whole. False, with the error in GetLastError, when the bytes cannot be
// written.
bool WriteOutFile(HANDLE file);

// Writes the file's bytes and metadata to the disk and flushes the disk's cache
// (FlushFileBuffers). False, with the error in GetLastError, when they cannot be written.
bool FlushFile(HANDLE file);

}  // namespace vandrel::win32
