// The web interface's files, compiled into the program brotli-compressed.
//
// The build compresses each file and computes a perfect-hash index over the paths, so finding a
// file costs one hash and one comparison and allocates nothing; its bytes are decompressed into a
// new buffer on every request, and no decompressed copy stays in memory. The set also carries the
// content-security hashes of the build: one global script digest (of the shell's injected bootstrap
// script) and no per-page digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nyra {

// One file as the build stored it.
struct AssetRecord {
  std::string_view path;  // with a leading slash: "/index.html"
  std::span<const std::uint8_t> compressed;
  std::size_t size;  // bytes after decompression
};

// A table as the generator writes it.
struct AssetTable {
  std::span<const AssetRecord> records;
  std::span<const std::int16_t> slots;  // hash slot → record index, -1 for none
  std::uint64_t seed;
  std::span<const std::string_view> global_script_hashes;
};

// The table built from the web build's output folder; defined by the generated sources of the
// program's asset library.
const AssetTable& embedded_asset_table();

class EmbeddedAssets {
 public:
  explicit EmbeddedAssets(const AssetTable& table) : table_(&table) {}

  // The record stored under exactly `path`, or none. Thread: any; real-time safe: yes.
  const AssetRecord* find(std::string_view path) const;
  // The file at exactly `path`, decompressed into a new buffer; none for a path without an entry.
  // Thread: any.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  // Every file as (path, content), in the order the build stored them.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> all() const;
  // The global script digests followed by the page's own (the build records none per page).
  std::vector<std::string> csp_hashes(std::string_view page) const;
  std::size_t size() const { return table_->records.size(); }

 private:
  const AssetTable* table_;
};

// Decompresses one record. A record that does not decompress to its stored size is a broken build:
// a fault.
std::vector<std::uint8_t> decompress_asset(const AssetRecord& record);

}  // namespace nyra
