/*
 * Runs archives through the ZIP reader and compares what it reports and what lands on disk with
 * what each archive should allow. Most archives are built in memory by BuildZip from small entry
 * specs, with one field changed to disagree with the rest; a few are sample packages. A table
 * covers single faults, and the tests after it cover platform names, byte damage, replacing files,
 * sweeping leftovers and the reader's own calls. Tests that drive the reader directly open a
 * package, extract entries by index and then close or destroy the reader.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "files/FileSystem.h"
#include "platform/RealPlatform.h"
#include "zip/Inflater.h"
#include "zip/ZipBuilder.h"
#include "zip/ZipReader.h"
#include "zip/ZipTestSupport.h"

namespace vandrel::testing {
namespace {

// 200 lines, 6290 bytes in all. It repeats enough to deflate well, yet its stream is still longer
// than the 40 bytes that the cases of cut data keep.
const std::string kText = [] {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of a text that repeats\n";
  return text;
}();

// More than the reader's buffer of 256 KiB many times over: lines that repeat with changes, so
// that back-references reach into the bytes of an earlier call of the inflater, whose output
// buffer has been written over since.
const std::string kLargeText = [] {
  std::string text;
  // A fixed seed and unsigned arithmetic that wraps at 32 bits give the same text on every run and
  // platform, so a failure can be repeated.
  std::uint32_t state = 1;
  // Stops at the first line that reaches 1,331,200 bytes, a little over five buffers of 256 KiB.
  for (int i = 0; text.size() < 1300 * 1024; ++i) {
    state = state * 1664525u + 1013904223u;
    text += "record " + std::to_string(i) + ": " + std::to_string(state >> 15) +
            (state & 0x100 ? " written\n" : " pending\n");
  }
  return text;
}();

// CRC and sizes are left unset, so BuildZip derives them from the data. A test that wants a lie
// sets it afterwards through With.
ZipEntrySpec File(std::string name, std::string data, std::uint16_t method = 8) {
  ZipEntrySpec entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  entry.method = method;
  return entry;
}

// The name must bring its own trailing slash. Method 0 keeps the entry's data empty, since even
// empty input deflates to a few bytes; 0x10 is the MS-DOS directory attribute.
ZipEntrySpec Folder(std::string name) {
  ZipEntrySpec entry;
  entry.name = std::move(name);
  entry.method = 0;
  entry.external = 0x10;
  return entry;
}

// Takes the entry by value and hands back the changed copy, so one field can be altered inside an
// initializer list.
template <typename Change>
ZipEntrySpec With(ZipEntrySpec entry, Change change) {
  change(entry);
  return entry;
}

std::string Zip(std::vector<ZipEntrySpec> entries) { return BuildZip({.entries = entries}); }

// Like With, but for the fields of the whole archive: the end record, the comment, the prefix and
// the first central signature. The change runs before anything is written.
template <typename Change>
std::string ZipWith(std::vector<ZipEntrySpec> entries, Change change) {
  ZipSpec spec{.entries = entries};
  change(spec);
  return BuildZip(spec);
}

// Info-ZIP's Unicode path field for a stored name.
std::string UnicodePathField(const std::string& stored_name, const std::string& utf8_name,
                             std::uint32_t name_crc) {
  // The field's data starts with its version, 1, followed by the CRC of the stored name and then
  // the UTF-8 name.
  std::string data(1, '\1');
  // Low byte first. A reader compares this CRC with that of the name in the header to tell whether
  // the field still belongs to it.
  for (int shift = 0; shift < 32; shift += 8) data += static_cast<char>(name_crc >> shift & 0xff);
  data += utf8_name;
  // The bytes 75 70 are the field's id 0x7075, and the length after them leaves out these four
  // bytes. For "naïve.txt", ten bytes in UTF-8, the length is 1 + 4 + 10 = 15.
  std::string field = {'\x75', '\x70', static_cast<char>(data.size() & 0xff),
                       static_cast<char>(data.size() >> 8)};
  return field + data;
}

constexpr const char* kAnyBytes = "<any>";

// Bytes written as a string literal, NULs included.
template <std::size_t N>
std::string Raw(const char (&bytes)[N]) {
  // The array's size counts the terminator, hence N - 1. Building the string from a plain pointer
  // would stop at the first NUL inside the data.
  return std::string(bytes, N - 1);
}

// One archive and what extracting it must give. The title is for the reader of the table only; the
// test is named by the row's index.
struct ArchiveCase {
  std::string title;
  std::string archive;
  // One word per entry tried, in order: "1" for extracted, "0" for passed over, "!" and the cause
  // for a failure, which ends the run. "open!" and a cause means the package was refused before
  // any entry, so "0 1" is a skipped entry followed by a good one.
  std::string outcome;
  // Paths relative to the target folder. Folders end in a slash and have empty contents, and those
  // made only on the way to a file are listed too.
  std::map<std::string, std::string> files;
};

// Sizes in the rows are chosen to cross one border each. A stored "alpha" has 5 bytes, so a
// compressed size of 6 reaches one byte into the next local header. The size of 40 ends inside the
// central directory, whose two headers take 55 + 51 = 106 bytes, while 1 << 20 runs past the end
// of the file.
std::vector<ArchiveCase> ArchiveCases() {
  // Cutting 5 bytes leaves 17 of the 22 bytes of the end record, its signature among them. That is
  // why the cut archive gives cause 10, while files without any signature give 18.
  const std::string good = Zip({File("a.txt", "alpha")});
  return {
      {"stored, deflated and a folder",
       Zip({File("a.txt", "alpha", 0), File("dir/b.txt", kText), Folder("dir/sub/")}),
       "1 1 1",
       {{"a.txt", "alpha"}, {"dir/", ""}, {"dir/b.txt", kText}, {"dir/sub/", ""}}},
      {"no entries", Zip({}), "", {}},
      {"an empty file", "", "open!18", {}},
      {"a text file", "This is not an archive.\r\n", "open!18", {}},
      {"end record cut short", good.substr(0, good.size() - 5), "open!10", {}},
      {"comment cut short",
       ZipWith({File("a.txt", "alpha")},
               [](ZipSpec& s) {
                 s.comment = "short";
                 // The comment has 5 bytes, so the declared length ends 95 bytes past the end of
                 // the file.
                 s.comment_length = 100;
               }),
       "open!10",
       {}},
      {"a comment that holds the end record's signature",
       ZipWith({File("a.txt", "alpha")}, [](ZipSpec& s) { s.comment = "see PK\x05\x06 and more"; }),
       "1",
       {{"a.txt", "alpha"}}},
      {"bytes in front of the archive",
       ZipWith({File("a.txt", "alpha"), File("b/c.txt", kText)},
               [](ZipSpec& s) { s.prefix = std::string(1000, 'M'); }),
       "1 1",
       {{"a.txt", "alpha"}, {"b/", ""}, {"b/c.txt", kText}}},
      {"directory larger than what lies before the end record",
       ZipWith({File("a.txt", "alpha")}, [](ZipSpec& s) { s.directory_size = 100000; }),
       "open!10",
       {}},
      {"directory said to start after where it lies",
       ZipWith({File("a.txt", "alpha")}, [](ZipSpec& s) { s.directory_offset = 5000; }),
       "open!10",
       {}},
      {"no entries counted in a directory that has some",
       ZipWith({File("a.txt", "alpha")}, [](ZipSpec& s) { s.entry_count = 0; }),
       "open!10",
       {}},
      {"entries counted in an empty directory",
       ZipWith({}, [](ZipSpec& s) { s.entry_count = 1; }),
       "open!10",
       {}},
      {"more entries counted than the directory can hold",
       ZipWith({File("a.txt", "alpha")}, [](ZipSpec& s) { s.entry_count = 2; }),
       "open!10",
       {}},
      {"more central headers than the end record counts",
       ZipWith({File("a.txt", "alpha"), File("b.txt", "beta"), File("hidden.txt", "gamma")},
               [](ZipSpec& s) { s.entry_count = 2; }),
       "open!10",
       {}},
      {"central header without its signature",
       ZipWith({File("a.txt", "alpha")}, [](ZipSpec& s) { s.central_signature = 0x02014b51; }),
       "open!10",
       {}},
      {"a volume of a multi-volume archive",
       ZipWith({File("a.txt", "alpha")}, [](ZipSpec& s) { s.disk_number = 1; }),
       "open!12",
       {}},
      {"local header without its signature",
       Zip({With(File("a.txt", "alpha"), [](ZipEntrySpec& e) { e.local_signature = 0; })}),
       "!10",
       {}},
      {"local header with another method",
       Zip({With(File("a.txt", "alpha"), [](ZipEntrySpec& e) { e.local_method = 0; })}),
       "!10",
       {}},
      {"local header with another name",
       Zip({With(File("a.txt", "alpha"), [](ZipEntrySpec& e) { e.local_name = "b.txt"; })}),
       "!10",
       {}},
      {"local header with another CRC",
       Zip({With(File("a.txt", "alpha"), [](ZipEntrySpec& e) { e.local_crc = 7; })}),
       "!10",
       {}},
      // Whatever lies behind an entry's local header and data is taken as their place: an
      // entry that claims more is refused with the package at the open, before any file.
      {"data said to run past the end of the file",
       Zip({File("first.txt", "first"),
            With(File("a.txt", "alpha"), [](ZipEntrySpec& e) { e.compressed_size = 1 << 20; })}),
       "open!10",
       {}},
      {"data said to run into the central directory",
       Zip({File("first.txt", "first"),
            With(File("a.txt", "alpha"), [](ZipEntrySpec& e) { e.compressed_size = 40; })}),
       "open!10",
       {}},
      {"central records that share one entry's data: one package's bytes written many times",
       Zip({File("first.txt", "first"), File("big.log", kText),
            With(File("big.log", kText), [](ZipEntrySpec& e) { e.shares_data_of = 1; }),
            With(File("big.log", kText), [](ZipEntrySpec& e) { e.shares_data_of = 1; })}),
       "open!10",
       {}},
      {"central records that share the first entry's data, listed before it",
       Zip({File("a.txt", "alpha"), File("b.txt", "beta"),
            With(File("a.txt", "alpha"), [](ZipEntrySpec& e) { e.shares_data_of = 0; })}),
       "open!10",
       {}},
      {"data said to run into the next entry's local header",
       Zip({With(File("a.txt", "alpha", 0), [](ZipEntrySpec& e) { e.compressed_size = 6; }),
            File("b.txt", "beta")}),
       "open!10",
       {}},
      {"an encrypted entry is passed over",
       Zip({With(File("secret.txt", "alpha", 0),
                 [](ZipEntrySpec& e) {
                   // Bit 0 of the flags marks an entry as encrypted.
                   e.flags = 1;
                   // Twelve bytes stand where traditional ZIP encryption puts its header. The
                   // compressed size follows the payload and becomes 17, while the uncompressed
                   // size stays 5.
                   e.payload = std::string(12, 'k') + "alpha";
                 }),
            File("after.txt", "after")}),
       "0 1",
       {{"after.txt", "after"}}},
      {"a method other than stored or deflated",
       Zip({File("a.bz2", "alpha", 12), File("after.txt", "after")}),
       "!10",
       {}},
      {"corrupt deflated data",
       Zip({With(File("bad.txt", kText), [](ZipEntrySpec& e) { e.payload = "\xff\xff\xff\xff"; })}),
       "!6",
       {}},
      {"deflated data cut short",
       Zip({With(File("cut.txt", kText),
                 [](ZipEntrySpec& e) { e.payload = Deflate(kText).substr(0, 40); })}),
       "!8",
       {}},
      // Raw deflate streams on which zlib and ISA-L part ways, found by inflate_diff_fuzz. The
      // reader gives zlib's result for each, whichever inflater it runs on.
      {"Huffman code lengths that make no complete code: ISA-L decodes them, zlib does not",
       Zip({With(File("codes.txt", std::string(16, 'x')),
                 [](ZipEntrySpec& e) {
                   // Only the stored bytes are replaced; the CRC and the uncompressed size still
                   // come from the 16 letters. Raw is needed because the literal holds NULs:
                   // assigned directly, it would end after five bytes.
                   e.payload =
                       Raw("\xed\xcf\xd7\x22\x10\x00\x00\x05\x50\x42\x19\x49\x64\x66"
                           "\x66\xaf\xec\x2d\x23\x49\x66\xf6\x2a\xc9\xab\x8c\x10\x4a"
                           "\xc8\x4c\xa5\x8c\x50\x14\xb2\xa5\x61\x13\x29\x7b\x36\xcc"
                           "\xa6\x51\xb2\x65\x35\xec\x15\xbf\xd1\xc3\x3d\x7f\x70\x08"
                           "\x08\xf7\x10\x11\x93\xec\xdd\x47");
                 })}),
       "!6",
       {}},
      {"a distance too far back, past which ISA-L writes before it reports it",
       Zip({With(File("far.txt", std::string(240, 'a')),
                 [](ZipEntrySpec& e) {
                   // The declared size is 240 bytes, but the stream is refused as corrupt, so no
                   // file is expected.
                   e.payload =
                       Raw("\x4b\x4c\x2a\x4a\x4c\x4e\x4c\x49\x04\x52\x0a\x89\x23\x4c"
                           "\x67\x01\x00\x00\x8d\xd8\xbb\x8d\xdd\x30\x14\x45\xd1\xdc"
                           "\x55\xa8");
                 })}),
       "!6",
       {}},
      {"damage just past the declared size does not count, though ISA-L reports it",
       Zip({With(File("tail.txt", "abracadabra" + std::string(229, 'a')),
                 [](ZipEntrySpec& e) {
                   // The final byte written out is itself a NUL, and Raw keeps it while dropping
                   // the terminator. The expected text is 11 + 229 = 240 bytes, exactly the
                   // declared size, so the reader has all it needs before the damage.
                   e.payload =
                       Raw("\x4b\x4c\x2a\x4a\x4c\x4e\x4c\x49\x04\x52\x23\x0d\x80\x0a"
                           "\x89\x00");
                 })}),
       "1",
       {{"tail.txt", "abracadabra" + std::string(229, 'a')}}},
      {"a CRC that does not match: no file, nothing after it is extracted",
       Zip({With(File("bad.txt", kText), [](ZipEntrySpec& e) { e.crc = 1234; }),
            File("next.txt", "next")}),
       "!11",
       {}},
      {"entries larger than the reader's buffer, deflated and stored",
       Zip({File("large.log", kLargeText), File("large.bin", kLargeText.substr(0, 600 * 1024), 0)}),
       "1 1",
       {{"large.log", kLargeText}, {"large.bin", kLargeText.substr(0, 600 * 1024)}}},
      {"a large entry whose CRC does not match: inflated again from its start, then refused",
       Zip({With(File("large.log", kLargeText),
                 [](ZipEntrySpec& e) { e.crc = Crc32(kLargeText) ^ 1; })}),
       "!11",
       {}},
      {"stored data shorter than declared",
       Zip({With(File("short.txt", "alpha", 0), [](ZipEntrySpec& e) { e.uncompressed_size = 9; }),
            File("after.txt", "after")}),
       "0 1",
       {{"after.txt", "after"}}},
      {"a deflated stream that ends before the declared size",
       Zip({With(File("short.txt", kText),
                 [](ZipEntrySpec& e) { e.uncompressed_size = kText.size() + 1; }),
            File("after.txt", "after")}),
       "0 1",
       {{"after.txt", "after"}}},
      {"data descriptors with and without signature",
       Zip({With(File("signed.txt", kText),
                 [](ZipEntrySpec& e) { e.descriptor = Descriptor::kSigned; }),
            With(File("unsigned.txt", "alpha", 0),
                 [](ZipEntrySpec& e) { e.descriptor = Descriptor::kUnsigned; })}),
       "1 1",
       {{"signed.txt", kText}, {"unsigned.txt", "alpha"}}},
      {"a data descriptor that disagrees",
       Zip({With(File("a.txt", kText),
                 [](ZipEntrySpec& e) {
                   e.descriptor = Descriptor::kSigned;
                   // The signed descriptor makes BuildZip write zeros in the local header, so the
                   // clash is between the descriptor and the central header. The data itself is
                   // good, which is why the cause is 10 and not the 11 of a wrong CRC.
                   e.descriptor_crc = 7;
                 })}),
       "!10",
       {}},
      {"the later of two entries of one name wins",
       Zip({File("same.txt", "first"), File("same.txt", "second", 0)}),
       "1 1",
       {{"same.txt", "second"}}},
      {"names that lead out of the folder, and names that only look like it",
       Zip({File("../up.txt", "x"), File("a/../../up2.txt", "x"), File("/rooted.txt", "r"),
            File("\\\\server\\share\\unc.txt", "u"), File("C:\\drive\\c.txt", "c"),
            File("a/./b/../c.txt", "ac"), File("..\\..\\up3.txt", "x")}),
       "0 0 1 1 1 1 0",
       {{"rooted.txt", "r"},
        {"server/", ""},
        {"server/share/", ""},
        {"server/share/unc.txt", "u"},
        {"drive/", ""},
        {"drive/c.txt", "c"},
        {"a/", ""},
        {"a/c.txt", "ac"}}},
      {"a package that holds one name as a file and as a folder touches nothing",
       Zip({File("taken", "x"), Folder("taken/")}),
       "!system",
       {}},
      {"a name ending in a slash is a folder without the attribute",
       Zip({With(Folder("plain/"), [](ZipEntrySpec& e) { e.external = 0; })}),
       "1",
       {{"plain/", ""}}},
      {"a file cannot take the folder's own place",
       Zip({File(".", "x"), File("a/..", "x")}),
       "0 0",
       {}},
      {"names: the UTF-8 flag, Info-ZIP's Unicode path field, code page 437",
       Zip({With(File("Grüße.txt", "utf8"), [](ZipEntrySpec& e) { e.flags = 1 << 11; }),
            With(File("x.txt", "field"),
                 [](ZipEntrySpec& e) {
                   // The CRC matches the stored name, so the name in the field is used.
                   e.extra = UnicodePathField("x.txt", "naïve.txt", Crc32("x.txt"));
                 }),
            With(File("y.txt", "stale field"),
                 [](ZipEntrySpec& e) {
                   // The CRC is that of another name, as when a tool renames an entry and leaves
                   // the field behind. The field is ignored and the stored name stands.
                   e.extra = UnicodePathField("y.txt", "stale.txt", Crc32("other"));
                 }),
            File("\x8e\x99\x9a.txt", "cp437")}),
       "1 1 1 1",
       {{"Grüße.txt", "utf8"},
        {"naïve.txt", "field"},
        {"y.txt", "stale field"},
        {"ÄÖÜ.txt", "cp437"}}},
  };
}

// Holds no state; it only lets each row of the table run and fail as a test of its own.
class ArchiveTable : public ::testing::TestWithParam<ArchiveCase> {};

TEST_P(ArchiveTable, ExtractsWhatTheArchiveAllows) {
  const ArchiveCase& c = GetParam();
  const ExtractionRun run = ExtractAll(c.archive);
  EXPECT_EQ(run.outcome, c.outcome);
  // A copy, because the contents of some files may be blanked out before the comparison.
  std::map<std::string, std::string> files = run.files;
  for (const auto& [name, bytes] : c.files) {
    // A row may expect kAnyBytes where only a file's presence matters. The replacement is made
    // just for files that exist, so a missing one still fails.
    if (bytes == kAnyBytes && files.count(name)) files[name] = kAnyBytes;
  }
  // Compares the whole maps: a file or folder too many fails as surely as one too few.
  EXPECT_EQ(files, c.files);
}

INSTANTIATE_TEST_SUITE_P(Zip, ArchiveTable, ::testing::ValuesIn(ArchiveCases()),
                         [](const ::testing::TestParamInfo<ArchiveCase>& info) {
                           // Test names may hold only letters, digits and underscores, which rules
                           // out the titles. The index counts from zero, so a row put in the
                           // middle renames the cases after it.
                           return "case" + std::to_string(info.index);
                         });

// Windows reads some names as devices, streams or other names; Linux takes them as they are.
TEST(ZipReader, NamesThatWindowsWouldMisreadAreRefusedThere) {
  // The position of each entry matters: the outcomes below are read in this order.
  const std::string archive =
      Zip({File("CON", "c"), File("sub/nul.txt", "n"), File("Com1 .log", "c1"), File("lpt9", "l"),
           File("file.txt:stream", "s"), File("dots...", "d"), File("spaces  ", "s"),
           File("..  /escape.txt", "x"), File("... /odd.txt", "o")});
  const ExtractionRun run = ExtractAll(archive);
  // The rules are asked of the file system at run time, so the same archive serves both platforms.
  if (files::MakeFileSystem()->Rules() == files::NameRules::kWindows) {
    EXPECT_EQ(run.outcome, "0 0 0 0 0 1 1 0 0");
    // Trailing dots and spaces are dropped from the two names that are accepted. The exact map
    // also shows that the refused "sub/nul.txt" leaves no "sub/" behind.
    EXPECT_EQ(run.files, (std::map<std::string, std::string>{{"dots", "d"}, {"spaces", "s"}}));
  } else {
    EXPECT_EQ(run.outcome, "1 1 1 1 1 1 1 1 1");
    EXPECT_EQ(run.files.count("CON"), 1u);
    EXPECT_EQ(run.files.count("file.txt:stream"), 1u);
    // Two dots followed by spaces are an ordinary folder name here, not the parent folder.
    EXPECT_EQ(run.files.count("..  /escape.txt"), 1u);
  }
}

// Archives written by other programs guard against a mistake that BuildZip and the reader might
// share. The texts built below must equal the packed files byte for byte.
TEST(ZipReader, RealArchivesFromInfoZipAndPython) {
  const std::string readme = [] {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "Read me first.\n";
    return text;
  }();
  const std::string tool = "#!/bin/sh\necho tool\n";
  const std::string stored = "stored bytes, not compressed\n";
  const std::string utf8 = [] {
    std::string text;
    for (int i = 0; i < 20; ++i) text += "UTF-8 name\n";
    return text;
  }();
  struct Sample {
    const char* name;
    std::string outcome;
    std::map<std::string, std::string> files;
  };
  // There can be more names than outcomes: "infozip-stream.zip" has two entries but gives three
  // names, since "docs/" is made on the way to the readme. In "infozip.zip" the folders have
  // entries of their own, six outcomes for six names.
  const std::vector<Sample> samples = {
      {"infozip.zip",
       "1 1 1 1 1 1",
       {{"docs/", ""},
        {"docs/readme.txt", readme},
        {"docs/empty/", ""},
        {"bin/", ""},
        {"bin/tool.sh", tool},
        {"stored.bin", stored}}},
      {"infozip-stream.zip",
       "1 1",
       {{"docs/", ""}, {"docs/readme.txt", readme}, {"stored.bin", stored}}},
      {"python.zip",
       "1 1",
       {{"Grüße/", ""}, {"Grüße/naïve.txt", utf8}, {"plain.txt", "stored by Python\n"}}},
      {"python-stream.zip",
       "1 1",
       {{"Grüße/", ""}, {"Grüße/naïve.txt", utf8}, {"plain.txt", "stored by Python\n"}}},
  };
  for (const Sample& sample : samples) {
    SCOPED_TRACE(sample.name);
    const ExtractionRun run = ExtractAll(SampleBytes(sample.name));
    EXPECT_EQ(run.outcome, sample.outcome);
    EXPECT_EQ(run.files, sample.files);
  }
}

// Every one-byte change of a real package either still extracts inside the folder or fails with
// one of the reader's causes; it never writes outside the folder or fails in another way.
TEST(ZipReader, OneByteCorruptionsOfARealPackageStayInside) {
  const std::string good = SampleBytes("python-stream.zip");
  std::map<std::string, int> outcomes;
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string damaged = good;
    // Flipping all eight bits makes sure that the byte really changes, whatever it was.
    damaged[at] = static_cast<char>(damaged[at] ^ 0xff);
    SCOPED_TRACE("byte " + std::to_string(at));
    ExtractionRun run;
    // The reader's expected failures come back as an outcome. Anything that still throws is a
    // failure of another kind, and the sweep stops at that byte.
    ASSERT_NO_THROW(run = ExtractAll(damaged));
    for (const auto& [name, bytes] : run.files) {
      // Names are relative to the target folder, so one that starts with "../" lies outside it.
      EXPECT_NE(name.substr(0, 3), "../") << name;
    }
    // Counts how often each outcome occurs. Without the check on their number after the loop, a
    // sweep in which every archive failed at the open would pass as well.
    ++outcomes[run.outcome];
  }
  // The sweep reaches the checks it is meant to: corrupt data, bad headers, CRC mismatches.
  EXPECT_GT(outcomes.size(), 5u);
}

// One-byte changes at known places give known causes.
TEST(ZipReader, OneByteCorruptionsAtKnownPlaces) {
  // One deflated and one stored entry, both with names of 5 bytes and without extra fields,
  // comment or prefix. The offsets below rely on that.
  const std::string good = Zip({File("a.txt", kText), File("b.txt", "beta", 0)});
  // A local header has 30 fixed bytes before the name, so the first entry's data starts at byte
  // 35.
  const std::size_t first_data = 30 + 5;
  // Counted from the end: 22 bytes of end record and two central headers of 46 + 5 = 51 bytes, 124
  // in all.
  const std::size_t directory = good.size() - 22 - 2 * (46 + 5);
  struct Damage {
    std::size_t at;
    char value;
    std::string outcome;
  };
  // The offsets follow from the layout: the method is 10 bytes into a central header, and the byte
  // before the directory is the last of "beta". The value 0xff sets the first block's two type
  // bits to 3, which deflate reserves. In the last row the first entry is extracted before the
  // second one fails.
  const std::vector<Damage> damages = {
      {0, 'Q', "!10"},                     // local header signature
      {first_data, '\xff', "!6"},          // the first deflate block's type
      {directory, 'Q', "open!10"},         // central header signature
      {directory + 10, 9, "!10"},          // central method: local header disagrees
      {good.size() - 22, 'Q', "open!18"},  // end record signature
      {directory - 1, 'x', "1 !11"},       // the stored entry's last byte
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE("byte " + std::to_string(damage.at));
    std::string damaged = good;
    damaged[damage.at] = damage.value;
    EXPECT_EQ(ExtractAll(damaged).outcome, damage.outcome);
  }
}

// An entry that fails leaves the file at its place byte for byte as it was, and no temporary
// file behind; one that succeeds replaces it.
TEST(ZipReader, AFileLandsWholeOrNotAtAll) {
  // Differs from the packed text, so a file that was replaced, emptied or partly written shows up
  // in the comparison.
  const std::string old_bytes = "the installed file, which was fine";
  // Takes a std::function so that one helper accepts every lambda in the table.
  const auto bad = [](std::function<void(ZipEntrySpec&)> change) {
    return Zip({With(File("app.txt", kText), change)});
  };
  struct Case {
    const char* title;
    std::string archive;
    std::string outcome;
    std::string bytes_after;
  };
  const std::vector<Case> cases = {
      {"a good entry", Zip({File("app.txt", kText)}), "1", kText},
      {"a CRC that does not match", bad([](ZipEntrySpec& e) { e.crc = 1234; }), "!11", old_bytes},
      {"corrupt deflated data", bad([](ZipEntrySpec& e) { e.payload = "\xff\xff\xff\xff"; }), "!6",
       old_bytes},
      {"deflated data cut short",
       bad([](ZipEntrySpec& e) { e.payload = Deflate(kText).substr(0, 40); }), "!8", old_bytes},
      {"a stream that ends before the declared size",
       bad([](ZipEntrySpec& e) { e.uncompressed_size = kText.size() + 1; }), "0", old_bytes},
      {"a data descriptor that disagrees", bad([](ZipEntrySpec& e) {
         e.descriptor = Descriptor::kSigned;
         e.descriptor_crc = 7;
       }),
       "!10", old_bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A new folder for each case keeps one case's files out of the next one's listing.
    TempFolder temp;
    WriteFileBytes(temp.path() / "p.zip", c.archive);
    WriteFileBytes(temp.path() / "app.txt", old_bytes);
    auto reader = CreateZipReader();
    reader->Open((temp.path() / "p.zip").wstring());
    std::string outcome;
    try {
      outcome = reader->ExtractEntry(0, temp.wide()) ? "1" : "0";
    } catch (const CZipException& failure) {
      outcome = "!" + std::to_string(failure.cause());
    }
    // The reader is closed before the folder is examined, so the listing shows what it leaves
    // behind for good.
    reader->Close();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(ReadFileBytes(temp.path() / "app.txt"), c.bytes_after);
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(temp.path())) {
      names.push_back(item.path().filename().string());
    }
    // Directory iteration has no fixed order. Sorted, the list must be exactly the package and the
    // target, so a temporary file would appear as a third name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"app.txt", "p.zip"}));
  }
}

// The names of the files and folders below `folder`, relative to it, folders with a trailing "/".
std::set<std::string> Tree(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    // The generic form has forward slashes on Windows too, so the results compare equal to the
    // names written in the tests.
    names.insert(item.path().lexically_relative(folder).generic_string() +
                 (item.is_directory() ? "/" : ""));
  }
  return names;
}

// When the reader is done, the folders it wrote into are rid of the helper's leftovers of the
// package's files (a killed helper's temporary files, old programs moved aside), also when the
// extraction stopped at a failure. Nothing else is touched: look-alikes of another form,
// another file's leftovers, folders, and folders the package wrote no file into.
TEST(ZipReader, SweepsTheHelpersLeftoversOfThePackagesFiles) {
  const std::string long_name = std::string(60, 'n') + ".dll";
  // The first 48 characters of the 64 in the long name. A leftover carries the name cut to this
  // length, so the form with the full name is among the look-alikes that must stay.
  const std::string cut = std::string(48, 'n');
  // All must be gone afterwards. The form is a dot, the file's name, a dot, 16 lower-case hex
  // digits and then ".tmp" or ".old", in the folder the file itself goes to.
  const std::set<std::string> leftovers = {
      ".a.txt.0123456789abcdef.tmp",
      ".a.txt.00000000deadbeef.old",
      "sub/.b.txt.0123456789abcdef.tmp",
      "." + cut + ".0000000000000001.old",
      // The package writes this file after the entry that fails, into a folder written before.
      ".later.txt.0000000000000002.tmp",
  };
  // Each differs from a real leftover in one respect: 15 digits, upper case, another ending, no
  // leading dot, a name the package doesn't hold, or the wrong folder.
  const std::set<std::string> others = {
      ".a.txt.0123456789abcde.tmp",
      ".a.txt.0123456789ABCDEF.tmp",
      ".a.txt.0123456789abcdef.bak",
      "a.txt.0123456789abcdef.tmp",
      ".other.txt.0123456789abcdef.tmp",
      "." + long_name + ".0000000000000001.old",
      "sub/.a.txt.0123456789abcdef.tmp",
      // A folder made for a folder entry is not written into.
      "empty/.a.txt.0123456789abcdef.tmp",
      "unwritten/.c.txt.0123456789abcdef.tmp",
      ".a.txt.1111111111111111.old/.a.txt.0123456789abcdef.tmp",
  };
  // The wrong CRC makes this entry fail with cause 11. It is the fifth in the second archive, so
  // "later.txt" and "unwritten/c.txt" are never reached.
  ZipEntrySpec bad = File("bad.txt", kText);
  bad.crc = 1234;
  struct Case {
    const char* what;
    std::string archive;
    std::string outcome;
  };
  const Case cases[] = {
      {"a whole extraction",
       Zip({File("a.txt", "alpha"), File("sub/b.txt", "beta"), File(long_name, "long"),
            Folder("empty/"), File("later.txt", "l")}),
       "1 1 1 1 1"},
      {"an extraction that stops at a failure",
       Zip({File("a.txt", "alpha"), File("sub/b.txt", "beta"), File(long_name, "long"),
            Folder("empty/"), bad, File("later.txt", "l"), File("unwritten/c.txt", "c")}),
       "1 1 1 1 !11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder temp;
    const auto out = temp.path() / "out";
    for (const std::string& name : others) {
      // Creating the parents also makes a folder whose own name has the form of a leftover. It
      // must survive along with the file in it.
      std::filesystem::create_directories((out / name).parent_path());
      WriteFileBytes(out / name, "not ours");
    }
    for (const std::string& name : leftovers) {
      std::filesystem::create_directories((out / name).parent_path());
      WriteFileBytes(out / name, "left behind");
    }
    WriteFileBytes(temp.path() / "p.zip", c.archive);
    auto reader = CreateZipReader();
    reader->Open((temp.path() / "p.zip").wstring());
    const std::string outcome = ExtractEach(*reader, out.wstring());
    // After a failure the worker destroys the reader without closing it.
    if (outcome.find('!') == std::string::npos) reader->Close();
    // Destroying the reader has to finish the sweep if no close came before. It must happen before
    // the tree is read.
    reader.reset();
    EXPECT_EQ(outcome, c.outcome);

    const std::set<std::string> tree = Tree(out);
    for (const std::string& name : leftovers) EXPECT_EQ(tree.count(name), 0u) << name;
    // The counts are checked name by name, so a failure says which file was wrongly removed.
    for (const std::string& name : others) EXPECT_EQ(tree.count(name), 1u) << name;
    // The sweep must not take the file that was just extracted.
    EXPECT_EQ(ReadFileBytes(out / "a.txt"), "alpha");
  }
}

TEST(ZipReader, FailuresOfTheFileSystemAreNotZipExceptions) {
  TempFolder temp;
  auto reader = CreateZipReader();
  // A missing package is the file system's failure and has no ZIP cause, so callers must be ready
  // for both kinds of exception.
  EXPECT_THROW(reader->Open((temp.path() / "missing.zip").wstring()), std::system_error);

  // A folder already at a file's place: the file cannot be created.
  const auto package = temp.path() / "p.zip";
  WriteFileBytes(package, Zip({File("taken", "x")}));
  std::filesystem::create_directories(temp.path() / "out" / "taken");
  // The same reader is used again after its failed open, which must not spoil the next one.
  reader->Open(package.wstring());
  EXPECT_THROW(reader->ExtractEntry(0, (temp.path() / "out").wstring()), std::system_error);
}

TEST(ZipReader, ReportsTheCauseWithThePackagesAbsolutePath) {
  TempFolder temp;
  WriteFileBytes(temp.path() / "text.zip", "not a zip");
  const auto previous = std::filesystem::current_path();
  // The package is opened by a relative name, so the current directory decides what the reported
  // path should be.
  std::filesystem::current_path(temp.path());
  auto reader = CreateZipReader();
  try {
    reader->Open(L"text.zip");
    // Without this, an open that succeeded would skip both checks and the test would pass.
    ADD_FAILURE() << "opened a text file";
  } catch (const CZipException& failure) {
    EXPECT_EQ(failure.cause(), kZipNotAnArchive);
    // Worked out while the current directory is still the temporary folder; after the switch back
    // it would give another path.
    EXPECT_EQ(std::filesystem::path(failure.file_path()), std::filesystem::absolute("text.zip"));
  }
  // The current directory belongs to the whole process, so it is put back for the tests that
  // follow.
  std::filesystem::current_path(previous);
}

// An empty folder is the current directory, not the root of the file system.
TEST(ZipReader, AnEmptyFolderIsTheCurrentDirectory) {
  TempFolder temp;
  WriteFileBytes(temp.path() / "p.zip", Zip({File("sub/a.txt", "alpha")}));
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(temp.path());
  auto reader = CreateZipReader();
  reader->Open(L"p.zip");
  // Joining the empty folder and the name with a plain slash would give "/sub/a.txt", a path at
  // the root.
  EXPECT_TRUE(reader->ExtractEntry(0, L""));
  reader->Close();
  std::filesystem::current_path(previous);
  EXPECT_EQ(ReadFileBytes(temp.path() / "sub" / "a.txt"), "alpha");
}

// Every build has both inflaters, so that each is checked against the other on the platform
// built for, and the reader runs on the one the build was configured with.
TEST(ZipReader, EveryBuildHasBothInflatersTheConfiguredOneFirst) {
  std::vector<std::string> names;
  for (const auto& body : zip::BuiltInflaters()) names.push_back(body.name);
  ASSERT_FALSE(names.empty());
  // Checked before the sort below, which loses the order of the list.
  EXPECT_EQ(names.front(), VANDREL_INFLATER);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"isal", "zlib"}));
  // zlib alone reports a fault exactly where it lies: the reader's default is the configured one.
  EXPECT_EQ(zip::MakeDefaultInflater()->Exact(), std::string(VANDREL_INFLATER) == "zlib");
}

TEST(ZipReader, IndexOutsideTheArchiveOrNoArchiveIsCauseOne) {
  TempFolder temp;
  WriteFileBytes(temp.path() / "p.zip", Zip({File("a.txt", "alpha")}));
  auto reader = CreateZipReader();
  const std::wstring out = temp.wide();
  // The archive has one entry, at index 0, so these are the nearest values outside the range on
  // either side.
  for (const int index : {-1, 1}) {
    // On the second pass the reader still has the package open, so this also covers opening again
    // without a close.
    reader->Open((temp.path() / "p.zip").wstring());
    try {
      reader->ExtractEntry(index, out);
      ADD_FAILURE() << index;
    } catch (const CZipException& failure) {
      EXPECT_EQ(failure.cause(), kZipGeneric);
    }
  }
  reader->Close();
  // A closed reader has no entries, so even index 0 is out of range on the next line.
  EXPECT_EQ(reader->EntryCount(), 0);
  EXPECT_THROW(reader->ExtractEntry(0, out), CZipException);
  // Opening again after a close reads the archive afresh.
  reader->Open((temp.path() / "p.zip").wstring());
  EXPECT_EQ(reader->EntryCount(), 1);
  // A trailing slash on the folder must make no difference to where the file lands.
  EXPECT_TRUE(reader->ExtractEntry(0, out + L"/"));
  EXPECT_EQ(ReadFileBytes(temp.path() / "a.txt"), "alpha");
}

}  // namespace
}  // namespace vandrel::testing
