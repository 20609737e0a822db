#include "log/Log.h"

#include <array>
#include <atomic>
#include <charconv>

#include "platform/Text.h"

namespace vandrel {
namespace {

constexpr std::array<std::wstring_view, 5> kLevelNames = {L"CORE", L"ERROR", L"WARNING", L"INFO",
                                                          L"DEBUG"};

std::atomic<platform::LogPlatform*> g_log_platform{nullptr};
// Whether this run has told that its log loses lines.
std::atomic<bool> g_lost_told{false};

void AppendNumber(std::wstring& out, std::int32_t number) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
}

bool IsHexDigit(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// Whether `text` begins as an escape does once its backslash is taken away: x and two hex
// digits, or u{.
bool ContinuesAnEscape(std::wstring_view text) {
  if (text.size() >= 3 && text[0] == L'x') return IsHexDigit(text[1]) && IsHexDigit(text[2]);
  return text.size() >= 2 && text[0] == L'u' && text[1] == L'{';
}

// The control characters (C0, DEL, C1 with U+0085 next line) and the Unicode line and paragraph
// separators: characters that end a line for some reader, or that a reader cannot see.
bool NeedsEscape(wchar_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

void AppendHex(std::wstring& out, unsigned value, int digits) {
  constexpr wchar_t kHex[] = L"0123456789ABCDEF";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// A text put in for %s, so that it cannot end its line nor hide a character in it. A character
// that needs it is shown as \xNN (the code point U+00NN) or \u{HHHH}; every other character
// stays as it is, so paths stay readable and non-ASCII names stay UTF-8. A backslash stays a
// backslash too: doubling each one would change every Windows path the main application reads
// in this log. Only a backslash that would read as the start of an escape, followed by x and two
// hex digits or by u{, is shown as \x5C; `following` is the format's own text after the
// conversion, which is what follows the text's last character. There is no \r or \n: C:\new
// and C:\release are ordinary folders, and would then read as escapes.
void AppendEscaped(std::wstring& out, std::wstring_view text, std::wstring_view following) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    const std::wstring_view after = i + 1 < text.size() ? text.substr(i + 1) : following;
    if (c == L'\\' && ContinuesAnEscape(after)) {
      out += L"\\x5C";
    } else if (c == 0x2028 || c == 0x2029) {
      out += L"\\u{";
      AppendHex(out, c, 4);
      out += L'}';
    } else if (NeedsEscape(c)) {
      out += L"\\x";
      AppendHex(out, c, 2);
    } else {
      out += c;
    }
  }
}

}  // namespace

std::wstring_view LogLevelName(LogLevel level) {
  const auto index = static_cast<std::size_t>(level);
  // No caller passes another level; should one, the line still goes out, marked as such.
  return index < kLevelNames.size() ? kLevelNames[index] : L"UNKNOWN";
}

std::wstring FormatLogMessage(std::wstring_view format, std::span<const LogArg> args) {
  std::wstring out;
  out.reserve(format.size() + 64);
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const wchar_t c = format[i];
    if (c != L'%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const wchar_t conversion = format[i + 1];
    if (conversion == L'%') {
      out += L'%';
      ++i;
    } else if (conversion == L'd' && next < args.size() && !args[next].is_text()) {
      AppendNumber(out, args[next++].number());
      ++i;
    } else if (conversion == L's' && next < args.size() && args[next].is_text()) {
      AppendEscaped(out, args[next++].text(), format.substr(i + 2));
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::wstring ComposeLogLine(const std::tm& local_time, LogLevel level, std::wstring_view message) {
  char stamp[128];
  const std::size_t stamp_length =
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local_time);
  std::wstring line = L"- ";
  line.append(stamp, stamp + stamp_length);
  line += L' ';
  line += LogLevelName(level);
  line += L": ";
  line += message;
  line += L"\r\n";
  return line;
}

namespace {

// The application-data folder followed by Tolvence/Vandrel/, with its trailing separator; empty
// when there is no application-data folder.
std::wstring LogFolderOf(platform::LogPlatform& platform) {
  std::wstring folder = platform.AppDataFolder();
  // Without it the path would be the tail alone: a folder made at the root, or in the current
  // folder, for a user who has no home (seen: /Tolvence made for a user with no passwd entry).
  if (folder.empty()) return {};
  const wchar_t sep = kPathSeparator;
  folder += sep;
  folder += L"Tolvence";
  folder += sep;
  folder += L"Vandrel";
  folder += sep;
  return folder;
}

}  // namespace

std::unique_ptr<platform::LogFile> OpenLogFile(platform::LogPlatform& platform, std::wstring& why) {
  const std::wstring folder = LogFolderOf(platform);
  if (folder.empty()) {
    why = L"the application-data folder cannot be found";
    return nullptr;
  }
  const std::wstring path = folder + L"Vandrel.log";

  platform.CreateFolderChain(folder);

  const platform::LogPathKind kind = platform.QueryPath(path);
  const platform::LogOpenForm form = kind == platform::LogPathKind::kOther
                                         ? platform::LogOpenForm::kAppendExisting
                                         : platform::LogOpenForm::kCreateNew;
  std::unique_ptr<platform::LogFile> file = platform.Open(path, form, why);
  if (!file) why = path + L": " + why;
  return file;
}

std::wstring LogFileFolder() {
  platform::LogPlatform* platform = g_log_platform.load();
  return platform == nullptr ? std::wstring() : LogFolderOf(*platform);
}

void SetLogPlatform(platform::LogPlatform* platform) {
  g_lost_told.store(false);
  g_log_platform.store(platform);
}

void WriteLogArgs(LogLevel level, std::wstring_view format, std::span<const LogArg> args) {
  platform::LogPlatform* platform = g_log_platform.load();
  if (platform == nullptr) return;

  const std::wstring message = FormatLogMessage(format, args);
  const std::wstring line = ComposeLogLine(platform->LocalNow(), level, message);

  std::wstring why;
  std::unique_ptr<platform::LogFile> file = OpenLogFile(*platform, why);
  if (!file) {
    // The log is the only place where a job's outcome is told, so a log that cannot be written
    // is said where the user or the main application may see it: once, not for every line (a
    // log folder that was a file made the update run with no word of it anywhere).
    if (!g_lost_told.exchange(true))
      platform->TellLost(L"The log cannot be written, and its lines are lost: " + why);
    return;
  }
  file->Write(Utf8FromWide(line));
  file->Flush();
}

}  // namespace vandrel
