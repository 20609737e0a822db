// The Windows judgement of who could have put a post-install step where it is, over owners and
// access lists as GetSecurityInfo gives them.

#include <gtest/gtest.h>

#include "platform/win32/StepSecurity.h"

namespace vandrel {
namespace {

using win32::AccessEntry;
using win32::FileSecurity;

constexpr wchar_t kUser[] = L"S-1-5-21-1-2-3-1001";
constexpr wchar_t kOtherUser[] = L"S-1-5-21-1-2-3-1002";
constexpr wchar_t kSystem[] = L"S-1-5-18";
constexpr wchar_t kAdministrators[] = L"S-1-5-32-544";
constexpr wchar_t kTrustedInstaller[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr wchar_t kUsers[] = L"S-1-5-32-545";
constexpr wchar_t kAuthenticatedUsers[] = L"S-1-5-11";
constexpr wchar_t kEveryone[] = L"S-1-1-0";
constexpr wchar_t kCreatorOwner[] = L"S-1-3-0";
constexpr std::uint32_t kFullControl = 0x1F01FF;
constexpr std::uint32_t kModify = 0x1301BF;
constexpr std::uint32_t kReadAndExecute = 0x1200A9;

AccessEntry Allow(const wchar_t* sid, std::uint32_t mask, bool inherit_only = false) {
  return {true, inherit_only, mask, sid};
}

TEST(StepSecurity, TrustsOnlyWhatTheUserAndTheSystemAloneMayChange) {
  const struct {
    const char* name;
    FileSecurity security;
    std::wstring why;
  } cases[] = {
      // A folder in the user's profile.
      {"the user's own",
       {kUser,
        true,
        {Allow(kSystem, kFullControl), Allow(kAdministrators, kFullControl),
         Allow(kUser, kFullControl)}},
       L""},
      // Program Files: users may read and run, CREATOR OWNER only for what is made inside.
      {"Program Files",
       {kTrustedInstaller,
        true,
        {Allow(kTrustedInstaller, kFullControl), Allow(kSystem, kModify),
         Allow(kAdministrators, kModify), Allow(kUsers, kReadAndExecute),
         Allow(kCreatorOwner, kFullControl, true)}},
       L""},
      {"owned by the administrators", {kAdministrators, true, {}}, L""},
      {"owned by SYSTEM", {kSystem, true, {Allow(kEveryone, kReadAndExecute)}}, L""},
      // What Wine answers for the user's own files, mode 755.
      {"Wine, the user's own",
       {kUser,
        true,
        {Allow(kSystem, kFullControl), Allow(kUser, kFullControl),
         Allow(kEveryone, kReadAndExecute)}},
       L""},
      {"OWNER RIGHTS", {kUser, true, {Allow(L"S-1-3-4", kFullControl)}}, L""},
      {"a denying entry", {kUser, true, {{false, false, kFullControl, kEveryone}}}, L""},
      {"another user's",
       {kOtherUser, true, {Allow(kOtherUser, kFullControl)}},
       std::wstring(L"is owned by ") + kOtherUser + L", not by the user (" + kUser +
           L"), the administrators or the system"},
      // What Wine answers for a file of another Unix user: Anonymous owns it.
      {"Wine, another user's",
       {L"S-1-5-7", true, {Allow(kSystem, kFullControl), Allow(L"S-1-5-7", kFullControl)}},
       std::wstring(L"is owned by S-1-5-7, not by the user (") + kUser +
           L"), the administrators or the system"},
      // A folder made at the root of C:, where Authenticated Users may modify.
      {"a folder at the root of C:",
       {kUser,
        true,
        {Allow(kAdministrators, kFullControl), Allow(kSystem, kFullControl),
         Allow(kUsers, kReadAndExecute), Allow(kAuthenticatedUsers, kModify)}},
       L"lets S-1-5-11 write to it or replace it"},
      {"Everyone may append",
       {kUser, true, {Allow(kEveryone, kReadAndExecute | 0x4)}},
       L"lets S-1-1-0 write to it or replace it"},
      {"Users may delete",
       {kUser, true, {Allow(kUsers, 0x10000)}},
       L"lets S-1-5-32-545 write to it or replace it"},
      {"another user may change the access list",
       {kUser, true, {Allow(kOtherUser, 0x40000)}},
       std::wstring(L"lets ") + kOtherUser + L" write to it or replace it"},
      {"another user may take it",
       {kSystem, true, {Allow(kOtherUser, 0x80000)}},
       std::wstring(L"lets ") + kOtherUser + L" write to it or replace it"},
      {"GENERIC_WRITE",
       {kUser, true, {Allow(kUsers, 0x40000000)}},
       L"lets S-1-5-32-545 write to it or replace it"},
      // Write rights for what is made inside alone leave the folder itself alone.
      {"inherit-only write", {kUser, true, {Allow(kAuthenticatedUsers, kModify, true)}}, L""},
      {"no access list", {kUser, false, {}}, L"has no access list: everyone may write to it"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win32::ForeignWriter(c.security, kUser), c.why) << c.name;
  }
}

}  // namespace
}  // namespace vandrel
