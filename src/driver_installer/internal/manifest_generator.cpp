// Build step: writes the pinned VB-CABLE manifest from the package folder.
//
//   manifest_generator <table> <package folder> <manifest.json> <pinned_manifest.h>
//
// Names and their order come from the table (the archive first, then the package files); sizes and
// SHA-256 digests come from the files themselves. A missing or unreadable file, or one larger than
// the staging limit, fails the build. The header carries the JSON text as a constant, so the
// manifest cannot change without rebuilding the program.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "src/driver_installer/internal/sha256.h"

namespace {

constexpr std::uintmax_t kLargestFile = 2'000'000;
constexpr const char* kInstaller = "VBCABLE_Setup_x64.exe";
// Where the vendor publishes this archive; kept as data, never used.
constexpr const char* kArchiveUrl =
    "https://download.vb-audio.com/Download_CABLE/VBCABLE_Driver_Pack45.zip";

struct Entry {
  std::string file;
  std::uintmax_t size = 0;
  std::string sha256;
};

bool read_entry(const std::string& folder, const std::string& name, Entry& entry) {
  const std::string path = folder + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "manifest: missing package file " << path << "\n";
    return false;
  }
  std::string bytes;
  bytes.resize(kLargestFile + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) {
    std::cerr << "manifest: cannot read " << path << "\n";
    return false;
  }
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kLargestFile) {
    std::cerr << "manifest: " << path << " is larger than " << kLargestFile << " bytes\n";
    return false;
  }
  entry = {name, bytes.size(), nyra::driver_installer::internal::sha256_hex(bytes)};
  return true;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::cerr << "manifest: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: manifest_generator <table> <package folder> <json> <header>\n";
    return 2;
  }
  std::ifstream table(argv[1]);
  std::vector<std::string> names;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') continue;
    names.push_back(line.substr(0, line.find(' ')));
  }
  if (names.size() < 2) {
    std::cerr << "manifest: the table " << argv[1] << " lists no package\n";
    return 1;
  }
  std::vector<Entry> entries(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!read_entry(argv[2], names[i], entries[i])) return 1;
  }

  std::ostringstream json;
  const Entry& archive = entries[0];
  json << "{\n"
       << "  \"file\": \"" << archive.file << "\",\n"
       << "  \"url\": \"" << kArchiveUrl << "\",\n"
       << "  \"size\": " << archive.size << ",\n"
       << "  \"sha256\": \"" << archive.sha256 << "\",\n"
       << "  \"installer\": \"" << kInstaller << "\",\n"
       << "  \"files\": [\n";
  for (std::size_t i = 1; i < entries.size(); ++i) {
    json << "    {\n"
         << "      \"file\": \"" << entries[i].file << "\",\n"
         << "      \"size\": " << entries[i].size << ",\n"
         << "      \"sha256\": \"" << entries[i].sha256 << "\"\n"
         << "    }" << (i + 1 < entries.size() ? "," : "") << "\n";
  }
  json << "  ]\n}\n";

  const std::string header =
      "// Generated at build time from the package folder; do not edit.\n"
      "#pragma once\n\n#include <string_view>\n\n"
      "namespace nyra::driver_installer::internal {\n\n"
      "inline constexpr std::string_view kPinnedManifestText = R\"manifest(" +
      json.str() + ")manifest\";\n\n}  // namespace nyra::driver_installer::internal\n";
  return write_file(argv[3], json.str()) && write_file(argv[4], header) ? 0 : 1;
}
