// Extracts a package with the ZIP reader alone, as the install worker does but without the
// dialog and the log: extract_bench PACKAGE FOLDER.

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "zip/ZipReader.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: extract_bench PACKAGE FOLDER\n");
    return 2;
  }
  const std::filesystem::path package = argv[1];
  const std::filesystem::path folder = argv[2];
  std::filesystem::create_directories(folder);

  auto reader = vandrel::CreateZipReader();
  int passed_over = 0;
  try {
    reader->Open(package.wstring());
    for (int i = 0; i < reader->EntryCount(); ++i) {
      if (!reader->ExtractEntry(i, folder.wstring())) ++passed_over;
    }
    reader->Close();
  } catch (const vandrel::CZipException& failure) {
    std::fprintf(stderr, "extract_bench: cause %d\n", failure.cause());
    return 1;
  } catch (const std::system_error& failure) {
    std::fprintf(stderr, "extract_bench: %s\n", failure.what());
    return 1;
  }
  if (passed_over > 0) std::fprintf(stderr, "extract_bench: %d entries passed over\n", passed_over);
  return 0;
}
