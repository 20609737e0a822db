/*
 * Fills one shared table of flush calls on first use; both functions read it anew each time, so a
 * changed entry counts from the next call.
 */
#include "platform/win32/FileFlush.h"

namespace vandrel::win32 {
namespace {

FlushCalls SystemFlushCalls() {
  FlushCalls calls{nullptr, ::FlushFileBuffers};
  // No reference is taken and none is needed: ntdll stays loaded as long as the process, so the
  // looked-up address stays valid.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll != nullptr) {
    calls.flush_buffers_file_ex = reinterpret_cast<FlushBuffersFileEx>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtFlushBuffersFileEx")));
  }
  return calls;
}

}  // namespace

FlushCalls& FileFlushCalls() {
  static FlushCalls calls = SystemFlushCalls();
  return calls;
}

bool WriteOutFile(HANDLE file) {
  const FlushCalls& calls = FileFlushCalls();
  // IO_STATUS_BLOCK: the status, or a pointer in its place, and the information.
  struct {
    void* status_or_pointer;
    ULONG_PTR information;
  } io_status{};
  // Any nonzero status falls through to FlushFileBuffers, which also sets the GetLastError that
  // callers read; the native call only returns its status.
  if (calls.flush_buffers_file_ex &&
      calls.flush_buffers_file_ex(file, kFlushFlagsNoSync, nullptr, 0, &io_status) == 0) {
    return true;
  }
  return calls.flush_file_buffers(file) != 0;
}

bool FlushFile(HANDLE file) { return FileFlushCalls().flush_file_buffers(file) != 0; }

}  // namespace vandrel::win32
