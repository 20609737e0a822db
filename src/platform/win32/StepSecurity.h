#pragma once

// Whether another user could have put a post-install step where it is, judged from what the
// security descriptors of the step and of the folders above it tell. Plain data in, so that the
// judgement is tested without the system; Install.cpp reads the descriptors.

#include <cstdint>
#include <string>
#include <vector>

namespace vandrel::win32 {

// One entry of a file's access list, its trustee as a SID string ("S-1-1-0").
struct AccessEntry {
  bool allows = true;         // an allowing entry; a denying one takes nothing away here
  bool inherit_only = false;  // for what is made inside a folder, not for the folder
  std::uint32_t mask = 0;
  std::wstring sid;
};

// A file's owner and access list, as its security descriptor gives them.
struct FileSecurity {
  std::wstring owner;
  bool has_access_list = true;  // false: a null access list, which lets everyone do anything
  std::vector<AccessEntry> entries;
};

// Why a principal other than `user` (a SID string), the administrators, SYSTEM and
// TrustedInstaller could have written or replaced the file: another owner (who may always change
// the access list), no access list, or an allowing entry that grants another principal (Everyone,
// Users, Authenticated Users, another account) the right to write, append, delete, delete a
// folder's children, or change the access list or the owner. Empty when none could. Denying
// entries are not weighed: a right that one entry grants counts, whatever another takes away.
std::wstring ForeignWriter(const FileSecurity& security, const std::wstring& user);

}  // namespace vandrel::win32
