#pragma once

// The one header that brings in the Windows API. Only the bodies under win32/ include it.

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#include <windows.h>
// windows.h must come first.
#include <commctrl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
// The owner and access list of a file (GetSecurityInfo) and SIDs as text.
#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>
