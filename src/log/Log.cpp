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

void AppendNumber(std::wstring& out, std::int32_t number) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end);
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
      out += args[next++].text();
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

// The application-data folder followed by Tolvence/Vandrel/, with its trailing separator.
std::wstring LogFolderOf(platform::LogPlatform& platform) {
  const wchar_t sep = kPathSeparator;
  std::wstring folder = platform.AppDataFolder();
  folder += sep;
  folder += L"Tolvence";
  folder += sep;
  folder += L"Vandrel";
  folder += sep;
  return folder;
}

}  // namespace

std::unique_ptr<platform::LogFile> OpenLogFile(platform::LogPlatform& platform) {
  const std::wstring folder = LogFolderOf(platform);
  const std::wstring path = folder + L"Vandrel.log";

  platform.CreateFolderChain(folder);

  const platform::LogPathKind kind = platform.QueryPath(path);
  const platform::LogOpenForm form = kind == platform::LogPathKind::kOther
                                         ? platform::LogOpenForm::kAppendExisting
                                         : platform::LogOpenForm::kCreateNew;
  return platform.Open(path, form);
}

std::wstring LogFileFolder() {
  platform::LogPlatform* platform = g_log_platform.load();
  return platform == nullptr ? std::wstring() : LogFolderOf(*platform);
}

void SetLogPlatform(platform::LogPlatform* platform) { g_log_platform.store(platform); }

void WriteLogArgs(LogLevel level, std::wstring_view format, std::span<const LogArg> args) {
  platform::LogPlatform* platform = g_log_platform.load();
  if (platform == nullptr) return;

  const std::wstring message = FormatLogMessage(format, args);
  const std::wstring line = ComposeLogLine(platform->LocalNow(), level, message);

  std::unique_ptr<platform::LogFile> file = OpenLogFile(*platform);
  if (!file) return;
  file->Write(Utf8FromWide(line));
  file->Flush();
}

}  // namespace vandrel
