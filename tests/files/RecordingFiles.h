#pragma once

// A file system that records the steps taken on the files written through it, in order, and
// answers what it is told about volumes and old files. What it writes goes nowhere; only the
// package is read from the disk. Steps may come from the write-out thread too.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "files/FileSystem.h"
#include "platform/Text.h"

namespace vandrel::testing {

class RecordingFiles : public files::FileSystem {
 public:
  // Every step of every output file, as "<step> <path>".
  std::vector<std::string> steps;
  // A step ("WriteOut", "Flush", "Close", "Move", ...) that throws, once it is reached.
  std::string failing_step;
  // The file system of each folder that VolumeOf answers for; it tells nothing of any other.
  std::map<std::wstring, files::VolumeFacts> volumes;
  // The folders that OpenFolder makes, each recorded as a step, and the flush of the folder
  // that holds it where OpenFolder is asked to; any other is there.
  std::set<std::wstring> new_folders;
  // The folders that a link leading out of the extraction folder stands for.
  std::set<std::wstring> outside_links;
  // What is at each place that a file is written to; nothing at any other.
  std::map<std::wstring, files::OldFileSpace> old_files;
  // Called with each step once it is recorded, on the thread that took it.
  std::function<void(const std::string& step)> on_step;
  // What FoldersHeldAtMost answers.
  std::optional<std::size_t> folders_held_at_most;
  int volume_queries = 0;
  int old_file_queries = 0;
  // What the pre-check is told: the names the target takes, what is at each final name (any
  // other: nothing), and what each folder is to this user (any other: writable), with the paths
  // it asked about, in order.
  files::NameLimits names;
  std::map<std::wstring, files::OldFile> old_file_kinds;
  std::map<std::wstring, files::FolderAccess> folders;
  std::vector<std::string> looks;

  files::NameRules Rules() const override { return files::NameRules::kPosix; }
  std::wstring AbsolutePath(const std::wstring& path) override { return path; }
  std::wstring DecodeOemName(std::string_view bytes) override {
    return std::wstring(bytes.begin(), bytes.end());
  }
  // The package is a real file, read by the real file system.
  std::unique_ptr<files::PackageFile> OpenPackage(const std::wstring& path) override {
    return files::MakeFileSystem()->OpenPackage(path);
  }
  files::OpenedFolder OpenFolder(const std::wstring& base, const std::wstring& relative, bool make,
                                 bool flush_made) override {
    std::wstring path = base;
    bool made = false;
    for (std::size_t start = 0; start < relative.size();) {
      std::size_t end = relative.find(kPathSeparator, start);
      if (end == std::wstring::npos) end = relative.size();
      const std::wstring parent = path;
      if (!path.empty()) path += kPathSeparator;
      path += relative.substr(start, end - start);
      start = end + 1;
      if (outside_links.count(path)) return {files::FolderChain::kOutside, nullptr};
      made = make && new_folders.count(path) && made_.insert(path).second;
      if (!made) continue;
      Step("MakeFolder", Narrow(path));
      if (flush_made) Step("FlushFolder", Narrow(parent));
    }
    return {made ? files::FolderChain::kMade : files::FolderChain::kExisting,
            std::make_shared<files::Folder>()};
  }
  void RemoveEmptyFolder(const std::wstring& base, const std::wstring& relative) override {
    Record("RemoveFolder " + Narrow(base + kPathSeparator + relative));
  }
  std::optional<std::size_t> FoldersHeldAtMost() override { return folders_held_at_most; }
  bool SetFolderAttributes(const std::wstring&, std::uint32_t) override { return true; }
  std::unique_ptr<files::OutputFile> CreateOutputFile(const std::wstring& path,
                                                      const files::FileStamp&) override {
    return std::make_unique<Output>(*this, Narrow(path));
  }
  std::unique_ptr<files::OutputFile> CreateOutputFileIn(const std::shared_ptr<files::Folder>&,
                                                        const std::wstring& path,
                                                        const files::FileStamp&) override {
    return std::make_unique<Output>(*this, Narrow(path));
  }
  // A parked file is taken up by the path and number that it was let go with, or the test fails.
  std::unique_ptr<files::OutputFile> TakeUpParked(const std::shared_ptr<files::Folder>&,
                                                  const std::wstring& path,
                                                  std::uint64_t number) override {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto parked = parked_.find(number);
    if (parked == parked_.end() || parked->second != Narrow(path)) {
      throw std::logic_error("no file " + Narrow(path) + " was let go with that number");
    }
    auto output = std::make_unique<Output>(*this, parked->second, true);
    parked_.erase(parked);
    return output;
  }
  std::vector<std::wstring> ListFiles(const std::wstring&) override { return {}; }
  void RemoveLeftover(const std::wstring&, const std::wstring& name) override {
    Record("RemoveLeftover " + Narrow(name));
  }
  std::unique_ptr<files::OutputFile> CopyToTemporary(const std::wstring& from,
                                                     const std::wstring& to) override {
    Step("Copy", Narrow(from));
    return std::make_unique<Output>(*this, Narrow(to));
  }
  std::optional<files::VolumeFacts> VolumeOf(const std::wstring& folder) override {
    ++volume_queries;
    const auto found = volumes.find(folder);
    if (found == volumes.end()) return std::nullopt;
    return found->second;
  }
  void FlushFolder(const std::wstring& folder) override { Step("FlushFolder", Narrow(folder)); }
  std::optional<files::OldFileSpace> SpaceOfOldFile(const std::wstring& path) override {
    ++old_file_queries;
    const auto found = old_files.find(path);
    if (found == old_files.end()) return std::nullopt;
    return found->second;
  }

  files::NameLimits NamesIn(const std::wstring&) override { return names; }
  files::OldFile OldFileAt(const std::wstring& path) override {
    looks.push_back("OldFileAt " + Narrow(path));
    const auto found = old_file_kinds.find(path);
    return found == old_file_kinds.end() ? files::OldFile::kReplaceable : found->second;
  }
  files::FolderAccess AccessTo(const std::wstring& folder) override {
    looks.push_back("AccessTo " + Narrow(folder));
    const auto found = folders.find(folder);
    return found == folders.end() ? files::FolderAccess::kWritable : found->second;
  }

  // Records a step of the test's own among the file steps.
  void Record(const std::string& step) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      steps.push_back(step);
    }
    if (on_step) on_step(step);
  }

 private:
  // With slashes for the platform's separators, so that what a test expects is the same on both.
  static std::string Narrow(const std::wstring& text) {
    std::string narrow(text.begin(), text.end());
    std::replace(narrow.begin(), narrow.end(), '\\', '/');
    return narrow;
  }

  void Step(const std::string& step, const std::string& path) {
    Record(step + " " + path);
    if (step == failing_step) throw std::system_error(std::make_error_code(std::errc::io_error));
  }

  std::mutex lock_;
  std::set<std::wstring> made_;
  // The files let go of (Output::Release), by their numbers.
  std::map<std::uint64_t, std::string> parked_;
  std::uint64_t next_number_ = 0;

  class Output : public files::OutputFile {
   public:
    Output(RecordingFiles& files, std::string path, bool parked = false)
        : files_(files), path_(std::move(path)), parked_(parked) {}
    ~Output() override {
      if (!moved_ && !released_) files_.Record("Discard " + path_);
    }
    void Write(const void*, std::size_t) override { files_.Step("Write", path_); }
    bool ApplyStamp() override {
      files_.Step("ApplyStamp", path_);
      return true;
    }
    void FlushPiece(std::uint64_t offset, std::uint64_t length) override {
      files_.Step("FlushPiece " + std::to_string(offset) + "+" + std::to_string(length), path_);
    }
    void WriteOut() override { files_.Step("WriteOut", path_); }
    void Flush() override { files_.Step("Flush", path_); }
    void Close() override {
      if (!parked_) files_.Step("Close", path_);
    }
    void MoveOverFinal(bool durable) override {
      files_.Step(durable ? "MoveDurably" : "Move", path_);
      moved_ = true;
    }
    void Park() override {
      files_.Step("Park", path_);
      parked_ = true;
    }
    bool Moved() const override { return moved_; }
    std::uint64_t Release() override {
      released_ = true;
      const std::lock_guard<std::mutex> hold(files_.lock_);
      files_.parked_.emplace(files_.next_number_, path_);
      return files_.next_number_++;
    }

   private:
    RecordingFiles& files_;
    std::string path_;
    bool moved_ = false;
    bool parked_;
    bool released_ = false;
  };
};

}  // namespace vandrel::testing
