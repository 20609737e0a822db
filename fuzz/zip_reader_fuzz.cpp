// Opens the input as a package and extracts every entry into a private folder; anything that
// appears outside that folder, or any link inside it, is a finding.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "zip/ZipReader.h"

namespace {

namespace fs = std::filesystem;

// tmpfs when there is one: every run makes and removes files.
fs::path MakeRoot() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base ? fs::path(base) : fs::path("/dev/shm")) / "zip-fuzz-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    pattern = "/tmp/zip-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
  }
  return pattern;
}

void Extract(const fs::path& package, const fs::path& out) {
  auto reader = vandrel::CreateZipReader();
  try {
    reader->Open(package.wstring());
    // As the install worker extracts: each file lands while the next is written.
    reader->ExtractEntries(out.wstring(), [](std::int32_t, bool) {});
  } catch (const vandrel::CZipException&) {
  } catch (const std::system_error&) {
    // A name the file system will not take, or a file where a folder must go.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = MakeRoot();
  const fs::path package = root / "package.zip";
  const fs::path nest = root / "a";
  const fs::path out = nest / "b" / "out";
  fs::remove_all(nest);
  fs::create_directories(out);
  {
    std::ofstream file(package, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  Extract(package, out);

  for (auto item = fs::recursive_directory_iterator(root);
       item != fs::recursive_directory_iterator(); ++item) {
    const fs::path& path = item->path();
    const bool expected = path == package || path == nest || path == nest / "b" || path == out;
    const auto inside = path.lexically_relative(out);
    const bool in_out = !inside.empty() && *inside.begin() != "..";
    if (!expected && !in_out) {
      std::fprintf(stderr, "written outside the extraction folder: %s\n", path.c_str());
      std::abort();
    }
    if (item->is_symlink()) {
      std::fprintf(stderr, "a link was made: %s\n", path.c_str());
      std::abort();
    }
  }
  return 0;
}
