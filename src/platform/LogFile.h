#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace vandrel::platform {

// What the attribute query of the log file's path found.
enum class LogPathKind {
  kNothing,      // the query failed: usually no such file
  kPlainFolder,  // a folder with no other attribute
  kOther,        // anything else: the log file itself
};

// The two ways the log file is opened; neither lets anyone else in while a line is written.
enum class LogOpenForm {
  kCreateNew,       // a new, empty file; fails if one appeared meanwhile
  kAppendExisting,  // the existing file, every write landing at its end
};

// One open log file. Destroying it closes the file.
class LogFile {
 public:
  virtual ~LogFile() = default;
  virtual void Write(std::string_view bytes) = 0;  // one write; its result is not reported
  virtual void Flush() = 0;
};

// The platform operations behind the product's log file.
class LogPlatform {
 public:
  virtual ~LogPlatform() = default;
  virtual std::tm LocalNow() = 0;
  // The per-user roaming application-data folder, or empty when it cannot be found.
  virtual std::wstring AppDataFolder() = 0;
  // Creates the folder with every missing parent; the result is not reported.
  virtual void CreateFolderChain(const std::wstring& folder) = 0;
  virtual LogPathKind QueryPath(const std::wstring& path) = 0;
  // The open file, or null when it cannot be opened; `why` then says what stopped it.
  virtual std::unique_ptr<LogFile> Open(const std::wstring& path, LogOpenForm form,
                                        std::wstring& why) = 0;
  // Tells whoever started the helper that the log's lines are lost (on standard error).
  virtual void TellLost(const std::wstring& text) = 0;
};

}  // namespace vandrel::platform
