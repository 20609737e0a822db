#pragma once

#include <memory>

#include "files/FileSystem.h"
#include "platform/win32/Windows.h"

namespace vandrel::win32 {

// Whether a folder opened with FILE_OPEN_REPARSE_POINT is a link (a junction, a symbolic link,
// any reparse point), which OpenFolder follows only to a folder inside the extraction folder.
using IsLink = bool (*)(HANDLE folder);

// The system's answer: FILE_ATTRIBUTE_REPARSE_POINT. Wine 8 sets it on nothing, a Unix symbolic
// link included (seen: a link to a folder showed 0x10, FILE_ATTRIBUTE_DIRECTORY alone), and its
// CreateSymbolicLinkW makes nothing while it returns TRUE.
bool IsReparsePoint(HANDLE folder);

// The file system of this platform, telling links by `is_link`: a test stands in for the
// reparse points that Wine cannot show.
std::unique_ptr<files::FileSystem> MakeFileSystemWithLinks(IsLink is_link);

}  // namespace vandrel::win32
