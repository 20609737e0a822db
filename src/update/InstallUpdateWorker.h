#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/Install.h"
#include "update/InstallUpdateDialog.h"

namespace vandrel {

// How long the worker waits for the post-install batch file to end. A batch that hangs must not
// keep the dialog, and so the process, for ever; one that outlasts this keeps running, and the
// worker goes on with its next step.
constexpr std::chrono::milliseconds kBatchWaitBound = std::chrono::minutes(10);

// True when the package path ends in ".zip", in any letter case: the last four characters, or
// the whole path when it is no longer.
bool IsZipPackage(std::wstring_view source_path);

// Copies the single executable over the target, deletes the package once the copy has
// succeeded, and starts the target. A relative target is taken against the current directory;
// the log shows it as given.
void InstallSingleExecutable(platform::InstallPlatform& platform, const std::wstring& source_path,
                             const std::wstring& target_path);

// Extracts the ZIP package into the target folder, logging every entry, then runs the
// post-install steps, also after a failure. A relative target is taken against the current
// directory at the start; the log shows it as given.
void InstallZipPackage(platform::InstallPlatform& platform, const std::wstring& source_path,
                       const std::wstring& target_path);

}  // namespace vandrel
