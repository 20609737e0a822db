#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/Dialog.h"
#include "zip/ZipReader.h"

namespace vandrel::platform {

// What is at a post-install step's name.
struct FoundStep {
  enum class Kind { kAbsent, kTrusted, kRefused };
  Kind kind = Kind::kAbsent;
  std::wstring why;  // for kRefused: what another user could have written or replaced
};

// What the install worker needs of the platform. The worker looks at no result but the
// copy's: every other failure goes unnoticed and the worker goes on with its next step.
class InstallPlatform {
 public:
  virtual ~InstallPlatform() = default;
  // Copies the file `from` to `to`, replacing a file already there whole or not at all (through
  // a temporary file beside it), and removes what earlier copies left beside it (see
  // files::RemoveLeftoversOf). True once the copy is on the disk under the name `to`, so that
  // `from` may be deleted.
  virtual bool CopyReplacing(const std::wstring& from, const std::wstring& to) = 0;
  // True when `a` and `b` name one file, however each is spelled (a hard or symbolic link, on
  // Windows another letter case or a short name): the system's identity of the file behind
  // each, links followed, is compared, not the names. False when either cannot be looked at.
  virtual bool SameFile(const std::wstring& a, const std::wstring& b) = 0;
  // Deletes the file; on Windows a file held by someone else for a moment is waited out.
  virtual void RemoveFile(const std::wstring& path) = 0;
  // Starts the program that `path` names, taken whole, with no arguments, in the process's
  // current directory and environment. Nothing waits for it; it outlives the helper.
  virtual void StartProgram(const std::wstring& path) = 0;
  // Runs the batch file at `path` in the platform's command interpreter, in the process's
  // current directory, and returns once it has ended or `bound` has passed, whichever is first.
  // The interpreter is the system's own, never one that the environment or the current
  // directory names.
  virtual void RunBatch(const std::wstring& path, std::chrono::milliseconds bound) = 0;
  // Creates the folder with every missing parent; an existing folder is no error.
  virtual void CreateFolderChain(const std::wstring& folder) = 0;
  // Looks for the post-install step `name`, a path under `folder` whose parts are joined by
  // kPathSeparator (as Temp/PostScript.bat). Trusted when the step, `folder` and every folder
  // between them belong to the user or the system and no one else may write or replace them, so
  // that no other user can have put it there; `folder` is taken as named (a link to it is
  // followed), the names under it are not. Refused, with why, when something is at the step's
  // name that fails this.
  virtual FoundStep FindStep(const std::wstring& folder, const std::wstring& name) = 0;
  // Tells the user on standard error, in one line, that the step at `path` is not run and why.
  virtual void ReportRefusedStep(const std::wstring& path, const std::wstring& why) = 0;
  // Makes `folder` the current directory of the whole process; false when it could not, or when
  // the command interpreter cannot run in it.
  virtual bool MakeCurrentDirectory(const std::wstring& folder) = 0;
  // The path made absolute against the process's current directory; as given when it cannot
  // be (an empty path among them).
  virtual std::wstring AbsolutePath(const std::wstring& path) = 0;
  // Queues `message` (wParam 0, lParam 0) for `window`'s thread and returns at once.
  virtual void PostCompletion(WindowHandle window, unsigned message) = 0;
  virtual std::unique_ptr<ZipArchiveReader> CreateZipReader() = 0;
};

}  // namespace vandrel::platform
