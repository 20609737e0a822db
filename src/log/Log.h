#pragma once

#include <concepts>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/LogFile.h"

namespace vandrel {

enum class LogLevel : int { Core = 0, Error = 1, Warning = 2, Info = 3, Debug = 4 };

// The name a level is written as: "CORE", "ERROR", "WARNING", "INFO", "DEBUG".
std::wstring_view LogLevelName(LogLevel level);

// One argument of a log format: a signed 32-bit number for %d or a text for %s.
class LogArg {
 public:
  LogArg(std::int32_t number) : number_(number), is_text_(false) {}
  LogArg(std::wstring_view text) : text_(text), is_text_(true) {}
  LogArg(const std::wstring& text) : text_(text), is_text_(true) {}
  LogArg(const wchar_t* text) : text_(text), is_text_(true) {}

  bool is_text() const { return is_text_; }
  std::int32_t number() const { return number_; }
  std::wstring_view text() const { return text_; }

 private:
  std::int32_t number_ = 0;
  std::wstring_view text_;
  bool is_text_;
};

namespace detail {

template <typename T>
constexpr wchar_t kConversionFor = std::same_as<std::remove_cvref_t<T>, std::int32_t> ? L'd'
                                   : std::convertible_to<T, std::wstring_view>        ? L's'
                                                                                      : L'?';

// Not constexpr: calling it while checking a format at compile time stops the build.
void LogFormatDoesNotMatchItsArguments();

}  // namespace detail

// A format whose conversions are checked against the argument types at compile time:
// only %d (std::int32_t), %s (a wide text) and %% exist.
template <typename... Args>
class LogFormat {
 public:
  template <typename S>
  requires std::convertible_to<const S&, std::wstring_view>
  consteval LogFormat(const S& format) : text_(format) {
    constexpr wchar_t kinds[] = {detail::kConversionFor<Args>..., L'\0'};
    std::size_t next = 0;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] != L'%') continue;
      if (++i == text_.size()) detail::LogFormatDoesNotMatchItsArguments();
      if (text_[i] == L'%') continue;
      if (next == sizeof...(Args) || text_[i] != kinds[next]) {
        detail::LogFormatDoesNotMatchItsArguments();
      }
      ++next;
    }
    if (next != sizeof...(Args)) detail::LogFormatDoesNotMatchItsArguments();
  }
  std::wstring_view text() const { return text_; }

 private:
  std::wstring_view text_;
};

// Formats a message: %d and %s take the next argument, %% is a percent sign. A conversion
// without a matching argument is written as it stands. A text put in for %s shows its control
// characters and line separators as \xNN or \u{HHHH}, so that it cannot end the line.
std::wstring FormatLogMessage(std::wstring_view format, std::span<const LogArg> args);

// The whole line "- <time stamp> <level name>: <message>\r\n", not yet encoded.
std::wstring ComposeLogLine(const std::tm& local_time, LogLevel level, std::wstring_view message);

// Opens the product's log file for one line: the application-data folder followed by
// Tolvence/Vandrel/Vandrel.log, its folders created first. Null when it cannot be opened, and
// when there is no application-data folder; `why` then names the path and what stopped it.
std::unique_ptr<platform::LogFile> OpenLogFile(platform::LogPlatform& platform, std::wstring& why);

// The folder of the product's log file, or empty when there is none (no log platform set, no
// application-data folder): a file written before a log line may rely on that line's flush
// only when both lie on one file system.
std::wstring LogFileFolder();

// The log's one process-wide seam, set once at start-up (tests set their fake). With none
// set, lines are dropped. Setting it starts a new run: the first line that its log loses is
// told through its TellLost.
void SetLogPlatform(platform::LogPlatform* platform);

void WriteLogArgs(LogLevel level, std::wstring_view format, std::span<const LogArg> args);

// Appends one line to the product's log file. A line that cannot be written is lost.
template <typename... Args>
void WriteLog(LogLevel level, LogFormat<std::type_identity_t<Args>...> format, Args&&... args) {
  const LogArg packed[] = {LogArg(args)..., LogArg(0)};
  WriteLogArgs(level, format.text(), std::span<const LogArg>(packed, sizeof...(Args)));
}

}  // namespace vandrel
