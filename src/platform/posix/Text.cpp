#include "platform/Text.h"

#include <cstdlib>

#include "platform/Unicode.h"
#include "platform/posix/Posix.h"

namespace vandrel {

const wchar_t kPathSeparator = L'/';

std::string Utf8FromWide(std::wstring_view text) {
  return unicode::Utf8FromWide(text, unicode::LoneSurrogates::kReplace);
}

namespace posix {

std::string NativePath(const std::wstring& path) {
  return unicode::Utf8FromWide(path, unicode::LoneSurrogates::kUnescape);
}

std::wstring WidePath(const std::string& path) { return unicode::WideFromUtf8(path); }

std::string AbsolutePathFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // A relative value is invalid by the XDG rules and must be ignored.
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

}  // namespace posix
}  // namespace vandrel
