#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "log/Log.h"
#include "platform/LogFile.h"
#include "platform/Text.h"

namespace vandrel::testing {

// A log platform over an in-memory file system that records every call.
class FakeLogPlatform : public platform::LogPlatform {
 public:
  std::tm now = [] {
    std::tm t{};
    t.tm_year = 2016 - 1900, t.tm_mon = 2, t.tm_mday = 9, t.tm_hour = 7, t.tm_min = 5, t.tm_sec = 3;
    return t;
  }();
  std::wstring app_data = L"AppData";
  bool refuse_open = false;                   // every open fails, as while another writer holds it
  std::map<std::wstring, std::string> files;  // path -> bytes
  std::vector<std::wstring> folders;          // folders made so far
  std::vector<std::wstring> calls;
  std::vector<std::wstring> told;  // what was told of lost lines

  std::tm LocalNow() override { return now; }
  std::wstring AppDataFolder() override { return app_data; }
  void CreateFolderChain(const std::wstring& folder) override {
    calls.push_back(L"CreateFolderChain " + folder);
    folders.push_back(folder);
  }
  platform::LogPathKind QueryPath(const std::wstring& path) override {
    calls.push_back(L"QueryPath " + path);
    if (std::find(folders.begin(), folders.end(), path) != folders.end())
      return platform::LogPathKind::kPlainFolder;
    return files.count(path) ? platform::LogPathKind::kOther : platform::LogPathKind::kNothing;
  }
  std::unique_ptr<platform::LogFile> Open(const std::wstring& path, platform::LogOpenForm form,
                                          std::wstring& why) override {
    const bool create = form == platform::LogOpenForm::kCreateNew;
    calls.push_back((create ? L"Open create-new " : L"Open append ") + path);
    const bool is_folder = std::find(folders.begin(), folders.end(), path) != folders.end();
    if (refuse_open || is_folder || create == (files.count(path) != 0)) {
      why = refuse_open ? L"held elsewhere" : is_folder ? L"a folder" : L"raced";
      return nullptr;
    }
    return std::make_unique<File>(*this, files[path]);
  }
  void TellLost(const std::wstring& text) override { told.push_back(text); }

  // The bytes of the one log file.
  std::string Contents() const {
    const auto only = files.begin();
    return only == files.end() ? std::string() : only->second;
  }

  // Each line as "LEVEL: message", without its time stamp and line end.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    const std::string all = Contents();
    for (std::size_t start = 0; start < all.size();) {
      std::size_t end = all.find("\r\n", start);
      if (end == std::string::npos) end = all.size();
      // "- YYYY-MM-DD HH:MM:SS " is 22 bytes.
      lines.push_back(all.substr(start + 22, end - start - 22));
      start = end + 2;
    }
    return lines;
  }

 private:
  class File : public platform::LogFile {
   public:
    File(FakeLogPlatform& owner, std::string& bytes) : owner_(owner), bytes_(bytes) {}
    ~File() override { owner_.calls.push_back(L"Close"); }
    void Write(std::string_view bytes) override {
      owner_.calls.push_back(L"Write");
      bytes_.append(bytes);
    }
    void Flush() override { owner_.calls.push_back(L"Flush"); }

   private:
    FakeLogPlatform& owner_;
    std::string& bytes_;
  };
};

// Installs a fake log for the life of a test.
class ScopedFakeLog {
 public:
  ScopedFakeLog() { SetLogPlatform(&platform); }
  ~ScopedFakeLog() { SetLogPlatform(nullptr); }
  std::vector<std::string> Lines() const { return platform.Lines(); }
  FakeLogPlatform platform;
};

// A path under the fake application-data folder, with this platform's separator.
inline std::wstring JoinPath(std::initializer_list<std::wstring_view> parts) {
  std::wstring path;
  bool first = true;
  for (auto part : parts) {
    if (!first) path += kPathSeparator;
    path += part;
    first = false;
  }
  return path;
}

}  // namespace vandrel::testing
