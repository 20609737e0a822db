// Extracts a package with the ZIP reader alone, as the install worker does but without the
// dialog and the log: extract_bench [--inflater NAME] [--durability none|writeout|flush] PACKAGE
// FOLDER. NAME is one of the inflaters this build has (zip::BuiltInflaters); without it, the
// build's default. Without --durability nothing is flushed, as none of the peers flushes;
// writeout writes each file out before its move, as the program does where its log's flush
// carries the files, and flush flushes each file and its move. Prints
// "close=SECONDS", the time the reader's close took: the sweep of the helper's leftovers from
// every folder it wrote into.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "files/FileSystem.h"
#include "files/WriteOrder.h"
#include "zip/Inflater.h"
#include "zip/ZipReaderImpl.h"

namespace {

int Usage() {
  std::string names;
  for (const auto& body : vandrel::zip::BuiltInflaters()) {
    names += names.empty() ? "" : "|";
    names += body.name;
  }
  std::fprintf(stderr,
               "usage: extract_bench [--inflater %s] [--durability none|writeout|flush] PACKAGE "
               "FOLDER\n",
               names.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vandrel;
  int next = 1;
  std::unique_ptr<zip::Inflater> inflater = zip::MakeDefaultInflater();
  files::Durability durability = files::Durability::kNone;
  for (; next + 2 < argc; next += 2) {
    const std::string option = argv[next];
    const std::string value = argv[next + 1];
    if (option == "--inflater") {
      inflater.reset();
      for (const auto& body : zip::BuiltInflaters()) {
        if (value == body.name) inflater = body.make();
      }
      if (!inflater) return Usage();
    } else if (option == "--durability" && value == "none") {
      durability = files::Durability::kNone;
    } else if (option == "--durability" && value == "writeout") {
      durability = files::Durability::kWriteOut;
    } else if (option == "--durability" && value == "flush") {
      durability = files::Durability::kFlushEachFile;
    } else {
      return Usage();
    }
  }
  if (argc - next != 2) return Usage();
  const std::filesystem::path package = argv[next];
  const std::filesystem::path folder = argv[next + 1];
  std::filesystem::create_directories(folder);

  auto reader = zip::MakeZipReader(files::MakeFileSystem(), std::move(inflater), durability);
  int passed_over = 0;
  try {
    reader->Open(package.wstring());
    // Converted once, as the install worker holds its folder: not a conversion per entry.
    const std::wstring into = folder.wstring();
    for (int i = 0; i < reader->EntryCount(); ++i) {
      if (!reader->ExtractEntry(i, into)) ++passed_over;
    }
    const auto close_start = std::chrono::steady_clock::now();
    reader->Close();
    const std::chrono::duration<double> close = std::chrono::steady_clock::now() - close_start;
    std::printf("close=%.4f\n", close.count());
  } catch (const CZipException& failure) {
    std::fprintf(stderr, "extract_bench: cause %d\n", failure.cause());
    return 1;
  } catch (const std::system_error& failure) {
    std::fprintf(stderr, "extract_bench: %s\n", failure.what());
    return 1;
  }
  if (passed_over > 0) std::fprintf(stderr, "extract_bench: %d entries passed over\n", passed_over);
  return 0;
}
