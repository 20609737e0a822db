/*
 * Runs a whole extraction and boils it down to a string and a map that tests can compare in one
 * go. ExtractAll repeats the run for each built-in inflater, and ExtractWith gives each run its
 * own TempFolder, opens the package there, passes the reader to ExtractEach and then lists what is
 * on disk. ExtractEach works on a reader that is already open and leaves closing it to the caller.
 */
#include "zip/ZipTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "files/FileSystem.h"
#include "zip/Inflater.h"
#include "zip/ZipReader.h"
#include "zip/ZipReaderImpl.h"

namespace vandrel::testing {

std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Stream-buffer iterators take each byte as it is, whereas istream_iterator would skip
  // whitespace.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string SampleBytes(const std::string& name) {
  return ReadFileBytes(std::filesystem::path(VANDREL_ZIP_SAMPLES) / name);
}

namespace {

ExtractionRun ExtractWith(const zip::InflaterBody& inflater, const std::string& archive) {
  TempFolder temp;
  const auto package = temp.path() / "package.zip";
  // Two levels below the test's folder, so that a name that got out by one or two ".." parts
  // would show up in the listing.
  const auto out = temp.path() / "x" / "y" / "out";
  std::filesystem::create_directories(out);
  WriteFileBytes(package, archive);

  ExtractionRun run;
  auto reader = zip::MakeZipReader(files::MakeFileSystem(), inflater.make());
  try {
    reader->Open(package.wstring());
  } catch (const CZipException& failure) {
    run.outcome = "open!" + std::to_string(failure.cause());
  }
  // Still empty means that Open did not throw; after a failed open, only the listing is left to
  // do.
  if (run.outcome.empty()) {
    run.outcome = ExtractEach(*reader, out.wstring());
    reader->Close();
  }

  // Walks from the test's folder, not from `out`, so that files written outside the target are
  // listed too.
  for (const auto& item : std::filesystem::recursive_directory_iterator(temp.path())) {
    const auto& path = item.path();
    if (path == package || path == out || path == out.parent_path() ||
        path == out.parent_path().parent_path()) {
      continue;
    }
    // A file at x/escaped.txt becomes "../../escaped.txt". Going through UTF-8 keeps the keys
    // independent of the system's narrow encoding.
    const std::u8string utf8 = path.lexically_relative(out).generic_u8string();
    const std::string name(utf8.begin(), utf8.end());
    if (item.is_directory()) {
      run.files[name + "/"] = "";
    } else {
      run.files[name] = ReadFileBytes(path);
    }
  }
  return run;
}

}  // namespace

std::string ExtractEach(ZipArchiveReader& reader, const std::wstring& folder) {
  std::string outcome;
  for (int i = 0; i < reader.EntryCount(); ++i) {
    // The space goes in before the entry is tried, so a second entry failing with cause 11 gives
    // "1 !11".
    if (!outcome.empty()) outcome += ' ';
    try {
      outcome += reader.ExtractEntry(i, folder) ? "1" : "0";
    } catch (const CZipException& failure) {
      return outcome + "!" + std::to_string(failure.cause());
    } catch (const std::system_error&) {
      return outcome + "!system";
    }
  }
  return outcome;
}

ExtractionRun ExtractAll(const std::string& archive) {
  const std::vector<zip::InflaterBody> inflaters = zip::BuiltInflaters();
  // The list must not be empty: front() has no defined result then.
  const ExtractionRun first = ExtractWith(inflaters.front(), archive);
  for (std::size_t i = 1; i < inflaters.size(); ++i) {
    const ExtractionRun other = ExtractWith(inflaters[i], archive);
    EXPECT_EQ(other.outcome, first.outcome)
        << inflaters[i].name << " against " << inflaters[0].name;
    EXPECT_EQ(other.files, first.files) << inflaters[i].name << " against " << inflaters[0].name;
  }
  return first;
}

}  // namespace vandrel::testing
