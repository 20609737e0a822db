#include "update/InstallUpdateWorker.h"

#include <memory>

#include "framework/Messages.h"
#include "log/Log.h"
#include "platform/Text.h"
#include "zip/ZipReader.h"

namespace vandrel {
namespace {

// The paths of the post-install steps: plain concatenation onto the target, no separator added
// or removed, so a target that ends in a separator gives a doubled one, which paths accept.
std::wstring BatchPath(const std::wstring& target_path) {
  return target_path + kPathSeparator + L"Temp" + kPathSeparator + L"PostScript.bat";
}

std::wstring RepairToolPath(const std::wstring& target_path) {
  return target_path + kPathSeparator + L"RepairTool.exe";
}

void ExtractAllEntries(platform::InstallPlatform& platform, const std::wstring& source_path,
                       const std::wstring& target_path) {
  std::unique_ptr<ZipArchiveReader> reader = platform.CreateZipReader();
  reader->Open(source_path);
  const std::int32_t count = reader->EntryCount();
  WriteLog(LogLevel::Info, L"[Helper]Open ZIP package. Found %d Entries.", count);
  // An entry passed over (result 0) does not stop the others; an exception does. Each entry's
  // line follows its file's move, and its flush carries the file to the disk (see
  // files::Durability): the line never says more than the disk holds.
  reader->ExtractEntries(target_path, [](std::int32_t i, bool extracted) {
    WriteLog(LogLevel::Info, L"[Helper]Extract the %d Entry. Result: %d", i,
             static_cast<std::int32_t>(extracted));
  });
  reader->Close();
}

// `target` is absolute: once it is the current directory, a relative one would name a folder
// one level too deep ("rel/rel/Temp/PostScript.bat"), and the batch and the repair tool were
// logged but never run.
void RunPostInstallSteps(platform::InstallPlatform& platform, const std::wstring& target) {
  const std::wstring batch_path = BatchPath(target);
  if (platform.PathExists(batch_path)) {
    WriteLog(LogLevel::Info, L"[Helper]Execute PostScript.bat.");
    // The interpreter is given the batch relative to the target, its current directory, so
    // that the target's name never reaches its command line: cmd expands % and ^ there, and a
    // target named "t%OS%x" ran the batch of "tWindows_NTx" and deleted its own unrun. Where the
    // directory cannot be changed, that name would lead elsewhere: the batch is left alone.
    if (platform.MakeCurrentDirectory(target)) {
      // Waited for before the delete: a delete that came first could cut the batch short, since
      // the command interpreter reads a batch file while it runs it.
      platform.RunBatch(std::wstring(L"Temp") + kPathSeparator + L"PostScript.bat",
                        kBatchWaitBound);
      platform.RemoveFile(batch_path);
    }
  }
  const std::wstring repair_tool_path = RepairToolPath(target);
  if (platform.PathExists(repair_tool_path)) {
    WriteLog(LogLevel::Info, L"[Helper]Open RepairTool.exe.");
    platform.StartProgram(repair_tool_path);
  }
}

}  // namespace

bool IsZipPackage(std::wstring_view source_path) {
  std::wstring ending(source_path.substr(source_path.size() > 4 ? source_path.size() - 4 : 0));
  for (wchar_t& c : ending) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return ending == L".zip";
}

void InstallSingleExecutable(platform::InstallPlatform& platform, const std::wstring& source_path,
                             const std::wstring& target_path) {
  WriteLog(LogLevel::Info, L"[Helper]Install single EXE file. From %s To %s.", source_path,
           target_path);
  const std::wstring target = platform.AbsolutePath(target_path);
  // A package that is the target itself, under whatever name, is the program already in place:
  // copied over itself and then deleted, it left no program at all.
  if (platform.SameFile(source_path, target)) {
    platform.StartProgram(target);
    return;
  }
  // A package whose copy failed is kept: deleting it would lose the update while the old
  // target stays in place.
  if (platform.CopyReplacing(source_path, target)) platform.RemoveFile(source_path);
  platform.StartProgram(target);
}

void InstallZipPackage(platform::InstallPlatform& platform, const std::wstring& source_path,
                       const std::wstring& target_path) {
  WriteLog(LogLevel::Info, L"[Helper]Install ZIP package. From %s To %s.", source_path,
           target_path);
  // Taken against the current directory now, before the post-install steps change it; the log
  // keeps the target as it was given.
  const std::wstring target = platform.AbsolutePath(target_path);
  platform.CreateFolderChain(target);
  try {
    ExtractAllEntries(platform, source_path, target);
  } catch (const CZipException& e) {
    WriteLog(LogLevel::Error, L"[Helper]CZipException. Code: %d. File: %s", e.cause(),
             e.file_path());
  } catch (...) {
    WriteLog(LogLevel::Error, L"[Helper]Unknown Exception.");
  }
  RunPostInstallSteps(platform, target);
}

std::uint32_t InstallUpdateWorker(InstallUpdateDialog& dialog) {
  const std::wstring source_path = dialog.m_sourcePath;
  const std::wstring target_path = dialog.m_targetPath;
  platform::InstallPlatform& platform = dialog.m_installPlatform;

  if (IsZipPackage(source_path)) {
    InstallZipPackage(platform, source_path, target_path);
  } else {
    InstallSingleExecutable(platform, source_path, target_path);
  }
  // The last use of the dialog: once posted, the dialog may end and the process exit.
  platform.PostCompletion(dialog.window(), WM_EVENT_UPDATE_UI);
  return 0;
}

}  // namespace vandrel
