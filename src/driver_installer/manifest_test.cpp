/*
 * Tests the compiled-in manifest, the parser behind it and the generator that builds a manifest
 * from a table and a folder. Many parser cases take the pinned text, change one piece of it and
 * check either the resulting Package or the start of the error, so they rely on the exact spacing
 * that one of the tests pins down. The generator runs as a separate process on files in a scratch
 * folder, and its output is read back with the same parser.
 */
#include "src/driver_installer/manifest.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/core/named_thread.h"
#ifdef _WIN32
#include "platform/system/windows/testing/probe.h"
#endif
#include "testing/scratch_folder.h"

namespace nyra::driver_installer {
namespace {

// The pinned text with the first `from` replaced by `to` (which must be there).
std::string altered(std::string_view from, std::string_view to) {
  std::string text(pinned_manifest_text());
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // The expectation above does not stop the test, and replace would throw for a position of npos.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string without(std::string text, std::string_view part) {
  const std::size_t at = text.find(part);
  EXPECT_NE(at, std::string::npos) << part;
  if (at != std::string::npos) text.erase(at, part.size());
  return text;
}

std::string error_of(const std::string& text) {
  auto package = parse_package_manifest(text);
  return package ? "no error" : package.error();
}

bool starts_with(const std::string& text, std::string_view prefix) {
  // Searching backwards from position 0 can match only at the very start, so the rest of the text
  // is not scanned.
  return text.rfind(prefix, 0) == 0;
}

TEST(Manifest, ThePinnedTextNamesThePackage) {
  const Package package = parse_pinned_manifest();
  EXPECT_EQ(package.file, "VBCABLE_Driver_Pack45.zip");
  EXPECT_EQ(package.size, 1318877u);
  EXPECT_EQ(package.installer, "VBCABLE_Setup_x64.exe");
  // Fatal on a mismatch, because entries up to index 23 are read below.
  ASSERT_EQ(package.files.size(), 31u);
  EXPECT_EQ(package.files.front().file, "vbMmeCable64_win10.inf");
  EXPECT_EQ(package.files.front().size, 11361u);
  EXPECT_EQ(package.files[23].file, "VBCABLE_Setup_x64.exe");
  EXPECT_EQ(package.files[23].size, 937728u);
  EXPECT_EQ(package.files.back().file, "vbMmeCable64_win7.inf");
  const auto is_digest = [](const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  };
  EXPECT_TRUE(is_digest(package.sha256));
  for (const PackageFile& entry : package.files) {
    EXPECT_TRUE(is_digest(entry.sha256)) << entry.file;
    // The same limit the generator enforces, so a pinned entry above it points to a manifest made
    // some other way.
    EXPECT_LE(entry.size, 2'000'000u) << entry.file;
  }
}

// Other tests find the pieces they alter by exact match, so a change of indentation or spacing
// here would break them too.
TEST(Manifest, ThePinnedTextIsPrettyWithKeysInOrderAndAFinalNewline) {
  const std::string text(pinned_manifest_text());
  EXPECT_TRUE(starts_with(text, "{\n  \"file\": \"VBCABLE_Driver_Pack45.zip\",\n  \"url\": \""));
  // The last six characters: two spaces, a bracket, a newline, a brace and a newline.
  EXPECT_EQ(text.substr(text.size() - 6), "  ]\n}\n");
  // find returns the first occurrence, so these comparisons concern the archive's own keys, not
  // those of the file entries that follow.
  EXPECT_LT(text.find("\"url\""), text.find("\"size\""));
  EXPECT_LT(text.find("\"sha256\""), text.find("\"installer\""));
  EXPECT_LT(text.find("\"installer\""), text.find("\"files\""));
  EXPECT_NE(text.find("    {\n      \"file\": \"vbMmeCable64_win10.inf\",\n      \"size\": 11361,\n"
                      "      \"sha256\": \""),
            std::string::npos);
}

TEST(Manifest, UnknownKeysAndAMissingUrlReadToTheSamePackage) {
  const Package pinned = parse_pinned_manifest();
  std::string without_url(pinned_manifest_text());
  const std::size_t url = without_url.find("  \"url\"");
  // Removes the whole line: the + 1 takes the newline as well, so no blank line is left behind.
  without_url.erase(url, without_url.find('\n', url) + 1 - url);
  // A dropped url, unknown keys at the top level and inside an entry, and trailing whitespace must
  // not change the result. The extra value holds 2.5, which would be refused as a size but has to
  // be skipped here.
  for (const std::string& text :
       {without_url, altered("{\n", "{\n  \"extra\": {\"a\": [1, 2.5, null, true]},\n"),
        altered("\"size\": 11361,", "\"size\": 11361, \"note\": \"x\","),
        std::string(pinned_manifest_text()) + "  \n\t\r\n"}) {
    auto package = parse_package_manifest(text);
    ASSERT_TRUE(package.has_value()) << package.error();
    EXPECT_EQ(*package, pinned);
  }
}

TEST(Manifest, AlteredTextsAreRefusedWithTheReadersError) {
  // Taken from the first entry so that the duplicate lands inside the file list rather than on the
  // archive's digest, which has the same key.
  const std::string entry_digest =
      "\"sha256\": \"" + parse_pinned_manifest().files[0].sha256 + "\"";
  struct Case {
    std::string text;
    std::string prefix;
  };
  // Used twice below: with size removed as well, the error must name size, because it comes before
  // installer in the field order.
  std::string no_installer = altered("  \"installer\": \"VBCABLE_Setup_x64.exe\",\n", "");
  // Prefixes stop before the line number, which depends on the pinned text. In the case that makes
  // files a map, the original array is moved under an unknown key so that the text stays well
  // formed.
  const Case cases[] = {
      {altered(entry_digest, entry_digest + ", " + entry_digest),
       "duplicate field `sha256` at line "},
      {no_installer, "missing field `installer` at line "},
      {without(no_installer, "  \"size\": 1318877,\n"), "missing field `size` at line "},
      {altered("\"size\": 1318877", "\"size\": -1"), "invalid value: integer `-1`, expected u64"},
      {altered("\"size\": 1318877", "\"size\": 1.5"),
       "invalid type: floating point `1.5`, expected u64"},
      {altered("\"size\": 11361", "\"size\": \"11361\""),
       "invalid type: string \"11361\", expected u64"},
      {altered("\"file\": \"VBCABLE_Driver_Pack45.zip\"", "\"file\": 7"),
       "invalid type: integer `7`, expected a string"},
      {altered("\"files\": [", "\"files\": {\"a\": 1}, \"x\": ["),
       "invalid type: map, expected a sequence"},
      {R"(["a", 1, "b", "c"])", "invalid length 4, expected struct Package with 5 elements"},
      {R"(["a", 1, "b", "c", [["f", 1]]])",
       "invalid length 2, expected struct PackageFile with 3 elements"},
      {R"("VBCABLE_Driver_Pack45.zip")",
       "invalid type: string \"VBCABLE_Driver_Pack45.zip\", expected struct Package"},
      {R"(["a", 1, "b", "c", [5]])", "invalid type: integer `5`, expected struct PackageFile"},
      {std::string(pinned_manifest_text()) + "{}", "trailing characters at line "},
  };
  for (const Case& c : cases) {
    const std::string error = error_of(c.text);
    EXPECT_TRUE(starts_with(error, c.prefix)) << error << "\nexpected: " << c.prefix;
  }
}

TEST(Manifest, SizeZeroAndTheArrayFormRead) {
  // Only the first match changes, which is the archive's size; zero is a valid size to the parser.
  auto zero = parse_package_manifest(altered("\"size\": 1318877", "\"size\": 0"));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->size, 0u);
  // The two forms may be mixed: the first entry is an array in field order, the second an object
  // with its keys in another order.
  auto array = parse_package_manifest(
      R"(["VBCABLE_Driver_Pack45.zip", 3, "ab", "VBCABLE_Setup_x64.exe", [["x", 1, "cd"], {"sha256": "ef", "file": "y", "size": 2}]])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(*array, (Package{"VBCABLE_Driver_Pack45.zip",
                             3,
                             "ab",
                             "VBCABLE_Setup_x64.exe",
                             {{"x", 1, "cd"}, {"y", 2, "ef"}}}));
}

TEST(Manifest, AnUnreadableTextEndsTheThreadThatReadsIt) {
  // The fault ends the thread that raises it, so the parse gets a thread of its own and the test
  // reads the outcome from join.
  auto thread = NamedThread::spawn("manifest-reader", [] {
    parse_manifest_or_fault(altered("  \"installer\": \"VBCABLE_Setup_x64.exe\",\n", ""));
  });
  ASSERT_TRUE(thread.has_value());
  const ThreadEnd end = thread->join();
  EXPECT_TRUE(end.faulted);
  EXPECT_TRUE(
      starts_with(end.message, "pinned VB-CABLE manifest: missing field `installer` at line "))
      << end.message;
}

}  // namespace
}  // namespace nyra::driver_installer

namespace nyra::driver_installer {
namespace {

#ifdef _WIN32
int run_generator(const std::filesystem::path& folder) {
  // The generator is built beside this test; its build-time path is the Linux host's.
  const auto generator = system::testing::program_folder() /
                         std::filesystem::path(NYRA_MANIFEST_GENERATOR).filename();
  // Each path is quoted separately so that spaces in it do not split the argument.
  const auto quoted = [](const std::filesystem::path& path) { return "\"" + path.string() + "\""; };
  // cmd.exe takes the whole line in quotes when it starts with one.
  const std::string command = "\"" + quoted(generator) + " " + quoted(folder / "table.txt") + " " +
                              quoted(folder) + " " + quoted(folder / "m.json") + " " +
                              quoted(folder / "m.h") + " 2>NUL\"";
  return std::system(command.c_str());
}
#else
int run_generator(const std::filesystem::path& folder) {
  const std::string command = std::string(NYRA_MANIFEST_GENERATOR) + " '" +
                              (folder / "table.txt").string() + "' '" + folder.string() + "' '" +
                              (folder / "m.json").string() + "' '" + (folder / "m.h").string() +
                              "' 2>/dev/null";
  // The result is a wait status rather than a plain exit code, so callers only compare it with
  // zero.
  return std::system(command.c_str());
}
#endif

TEST(ManifestGenerator, PinsSizesAndDigestsAndRefusesMissingOrOversizedFiles) {
  testing::ScratchFolder scratch;
  // Each temporary stream closes at the end of its statement, so the content is on disk before the
  // generator starts.
  std::ofstream(scratch / "table.txt") << "# comment\narchive.zip 3\nVBCABLE_Setup_x64.exe 1\n";
  std::ofstream(scratch / "archive.zip") << "abc";
  EXPECT_NE(run_generator(scratch.path()), 0);  // the installer is missing

  std::ofstream(scratch / "VBCABLE_Setup_x64.exe") << std::string(2'000'001, 'x');
  EXPECT_NE(run_generator(scratch.path()), 0);  // over the staging limit

  // Cuts the file by one byte to exactly the limit, which must be accepted.
  std::filesystem::resize_file(scratch / "VBCABLE_Setup_x64.exe", 2'000'000);
  ASSERT_EQ(run_generator(scratch.path()), 0);
  std::ifstream in(scratch / "m.json");
  std::stringstream json;
  json << in.rdbuf();
  auto package = parse_package_manifest(json.str());
  ASSERT_TRUE(package.has_value()) << package.error();
  EXPECT_EQ(package->size, 3u);
  // The SHA-256 digest of the three bytes abc.
  EXPECT_EQ(package->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The archive is described by the top-level fields, so only the installer appears in the list.
  ASSERT_EQ(package->files.size(), 1u);
  // The size comes from the file itself, not from the 1 beside its name in the table.
  EXPECT_EQ(package->files[0].size, 2'000'000u);
  EXPECT_EQ(json.str().back(), '\n');
}

}  // namespace
}  // namespace nyra::driver_installer
