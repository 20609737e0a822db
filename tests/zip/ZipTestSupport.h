#pragma once

// Runs the real reader over an archive written to a private folder and reports what happened:
// one word per step, and every file and folder that exists afterwards.

#include <filesystem>
#include <map>
#include <string>

#include "platform/RealPlatform.h"
#include "zip/ZipReader.h"

namespace vandrel::testing {

struct ExtractionRun {
  // "open!18" when the open fails; else the entry results in order, "1" or "0", and "!N" for
  // the CZipException that ended the extraction with cause N.
  std::string outcome;
  // Every path under the test's folder but the package, relative to the extraction folder
  // ("../" for what lies outside it), folders with a trailing "/", with the files' bytes.
  std::map<std::string, std::string> files;
};

// The run of the default inflater; every other inflater of the build must give the same run,
// else the test fails.
ExtractionRun ExtractAll(const std::string& archive);

// Extracts every entry of the open archive into `folder`: "1" or "0" per entry, then "!N" for
// the CZipException with cause N or "!system" for the std::system_error that ended the
// extraction.
std::string ExtractEach(ZipArchiveReader& reader, const std::wstring& folder);

std::string ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);

// The committed sample packages.
std::string SampleBytes(const std::string& name);

}  // namespace vandrel::testing
