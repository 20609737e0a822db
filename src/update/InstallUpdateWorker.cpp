#include "update/InstallUpdateWorker.h"

#include <memory>

#include "framework/Messages.h"
#include "log/Log.h"
#include "platform/Text.h"
#include "zip/ZipReader.h"

namespace vandrel {
namespace {

// The post-install steps, relative to the target.
std::wstring BatchName() { return std::wstring(L"Temp") + kPathSeparator + L"PostScript.bat"; }

constexpr wchar_t kRepairToolName[] = L"RepairTool.exe";

// A step is run only when no other user can have put it there: a second user who made the
// target first (under /tmp, or at the root of C:\, where any user may make a folder) could
// otherwise have the user's next update run his batch and his program as the user. A step that
// fails this is taken as absent, with no log line; standard error says why. The path is a plain
// concatenation onto the target, no separator added or removed, so a target that ends in a
// separator gives a doubled one, which paths accept.
bool MayRun(platform::InstallPlatform& platform, const std::wstring& target,
            const std::wstring& name) {
  const platform::FoundStep step = platform.FindStep(target, name);
  if (step.kind == platform::FoundStep::Kind::kRefused) {
    platform.ReportRefusedStep(target + kPathSeparator + name, step.why);
  }
  return step.kind == platform::FoundStep::Kind::kTrusted;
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
  if (MayRun(platform, target, BatchName())) {
    WriteLog(LogLevel::Info, L"[Helper]Execute PostScript.bat.");
    // The interpreter is given the batch relative to the target, its current directory, so
    // that the target's name never reaches its command line: cmd expands % and ^ there, and a
    // target named "t%OS%x" ran the batch of "tWindows_NTx" and deleted its own unrun. Where the
    // directory cannot be changed, that name would lead elsewhere: the batch is left alone.
    if (platform.MakeCurrentDirectory(target)) {
      // Waited for before the delete: a delete that came first could cut the batch short, since
      // the command interpreter reads a batch file while it runs it.
      platform.RunBatch(BatchName(), kBatchWaitBound);
      platform.RemoveFile(target + kPathSeparator + BatchName());
    }
  }
  if (MayRun(platform, target, kRepairToolName)) {
    WriteLog(LogLevel::Info, L"[Helper]Open RepairTool.exe.");
    platform.StartProgram(target + kPathSeparator + kRepairToolName);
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
  // An empty target names no folder: the reader would extract into the current directory, and
  // the steps' paths would begin at the top of the drive (C:\RepairTool.exe was started). It
  // fails as a folder that cannot be made, with no step run.
  if (target_path.empty()) {
    WriteLog(LogLevel::Error, L"[Helper]Unknown Exception.");
    return;
  }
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
