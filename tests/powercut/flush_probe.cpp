// What Wine does with the Windows calls that flush a file: run under strace, or on a disk whose
// flushes are recorded, it shows which of them reaches the disk.
//   vandrel_flush_probe.exe FOLDER
// Writes these files in FOLDER, 4096 bytes each, each flushed (or not) in its own way, and prints
// what each call returned:
//   flush-file-buffers.bin   FlushFileBuffers
//   nt-flush-ex-0.bin        NtFlushBuffersFileEx, flags 0
//   nt-flush-ex-data.bin     NtFlushBuffersFileEx, FLUSH_FLAGS_FILE_DATA_ONLY (1)
//   nt-flush-ex-no-sync.bin  NtFlushBuffersFileEx, FLUSH_FLAGS_NO_SYNC (4)
//   write-through.bin        opened with FILE_FLAG_WRITE_THROUGH, not flushed
//   moved.bin                written, not flushed, then moved with MOVEFILE_WRITE_THROUGH from
//                            moved.tmp
// ntdll's NtFlushBuffersFileEx is looked up at run time: mingw-w64's import library may lack it.
//
// Under Debian 12's Wine 8.0, traced with
//   strace -f -y -o server.txt wineserver -f -p2 &
//   strace -f -y -o client.txt wine vandrel_flush_probe.exe 'Z:\tmp\probe'
// FlushFileBuffers is fsync() of the file, made by the calling process itself (ntdll's Unix
// side), not by wineserver; NtFlushBuffersFileEx is not exported by ntdll at all, so no flag of
// it (FLUSH_FLAGS_NO_SYNC included) does anything and a caller must fall back; wineserver opens a
// FILE_FLAG_WRITE_THROUGH file with plain O_RDWR|O_CREAT (no O_SYNC or O_DSYNC), and
// MOVEFILE_WRITE_THROUGH is a plain rename() with no fsync. power-cut.sh shows the same on the
// recorded disk: a flush follows only the file flushed by FlushFileBuffers.

#include <cstdio>
#include <string>

#include "platform/win32/Windows.h"

namespace {

using NtFlushBuffersFileExFunction = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, void*);

struct IoStatusBlock {
  union {
    LONG status;
    void* pointer;
  };
  ULONG_PTR information;
};

HANDLE Written(const std::wstring& path, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  // The file's name and a bar, over and over (4096 bytes): a trace of write() or a record of
  // the disk's writes tells the files apart by it (powercut.py probe_bytes).
  const std::wstring name = path.substr(path.find_last_of(L'\\') + 1) + L"|";
  std::string bytes;
  while (bytes.size() < 4096) {
    for (wchar_t c : name) bytes += static_cast<char>(c);
  }
  bytes.resize(4096);
  DWORD written = 0;
  ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  return file;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  const std::wstring folder = std::wstring(argv[1]) + L"\\";
  const FARPROC found = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtFlushBuffersFileEx");
  const auto flush_ex =
      reinterpret_cast<NtFlushBuffersFileExFunction>(reinterpret_cast<void*>(found));

  HANDLE file = Written(folder + L"flush-file-buffers.bin");
  const BOOL flushed = ::FlushFileBuffers(file);
  std::printf("FlushFileBuffers: %s\n", flushed ? "TRUE" : "FALSE");
  ::CloseHandle(file);

  const struct {
    const wchar_t* name;
    ULONG flags;
  } calls[] = {
      {L"nt-flush-ex-0.bin", 0}, {L"nt-flush-ex-data.bin", 1}, {L"nt-flush-ex-no-sync.bin", 4}};
  for (const auto& call : calls) {
    file = Written(folder + call.name);
    if (flush_ex == nullptr) {
      std::printf("NtFlushBuffersFileEx flags %lu: not exported\n", call.flags);
    } else {
      IoStatusBlock io{};
      const LONG status = flush_ex(file, call.flags, nullptr, 0, &io);
      std::printf("NtFlushBuffersFileEx flags %lu: status 0x%08lx\n", call.flags,
                  static_cast<unsigned long>(status));
    }
    ::CloseHandle(file);
  }

  ::CloseHandle(Written(folder + L"write-through.bin", FILE_FLAG_WRITE_THROUGH));
  std::printf("FILE_FLAG_WRITE_THROUGH: written\n");
  ::CloseHandle(Written(folder + L"moved.tmp"));
  const BOOL moved = ::MoveFileExW((folder + L"moved.tmp").c_str(), (folder + L"moved.bin").c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  std::printf("MoveFileExW MOVEFILE_WRITE_THROUGH: %s\n", moved ? "TRUE" : "FALSE");
  return 0;
}
