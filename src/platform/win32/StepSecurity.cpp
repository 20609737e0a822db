#include "platform/win32/StepSecurity.h"

namespace vandrel::win32 {
namespace {

// The rights that let a principal change a file or a folder, or put another in its place:
// FILE_WRITE_DATA (a folder: add a file), FILE_APPEND_DATA (add a folder), FILE_WRITE_EA,
// FILE_DELETE_CHILD, FILE_WRITE_ATTRIBUTES, DELETE, WRITE_DAC, WRITE_OWNER, GENERIC_ALL and
// GENERIC_WRITE.
constexpr std::uint32_t kWriteRights = 0x00000002 | 0x00000004 | 0x00000010 | 0x00000040 |
                                       0x00000100 | 0x00010000 | 0x00040000 | 0x00080000 |
                                       0x10000000 | 0x40000000;

constexpr wchar_t kSystem[] = L"S-1-5-18";
constexpr wchar_t kAdministrators[] = L"S-1-5-32-544";
constexpr wchar_t kTrustedInstaller[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// OWNER RIGHTS: whoever owns the file, already one of the trusted.
constexpr wchar_t kOwnerRights[] = L"S-1-3-4";

bool MayOwn(const std::wstring& sid, const std::wstring& user) {
  return sid == user || sid == kSystem || sid == kAdministrators || sid == kTrustedInstaller;
}

}  // namespace

std::wstring ForeignWriter(const FileSecurity& security, const std::wstring& user) {
  if (!MayOwn(security.owner, user)) {
    return L"is owned by " + security.owner + L", not by the user (" + user +
           L"), the administrators or the system";
  }
  if (!security.has_access_list) return L"has no access list: everyone may write to it";
  for (const AccessEntry& entry : security.entries) {
    if (!entry.allows || entry.inherit_only || (entry.mask & kWriteRights) == 0) continue;
    if (MayOwn(entry.sid, user) || entry.sid == kOwnerRights) continue;
    return L"lets " + entry.sid + L" write to it or replace it";
  }
  return {};
}

}  // namespace vandrel::win32
