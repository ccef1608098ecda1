/*
 * Finds a file by hashing its path into the slot table, then unpacks the record with brotli. `get`
 * chains the two steps, while `all` skips the hash and walks the records. The object only points
 * at its table, so the table must outlive it.
 */
#include "src/context/embedded_assets.h"

#include <brotli/decode.h>

#include "base/core/fault.h"
#include "src/context/internal/asset_hash.h"

namespace nyra {

const AssetRecord* EmbeddedAssets::find(std::string_view path) const {
  // With no slots, the mask below would wrap to all ones and index an empty span.
  if (table_->slots.empty()) return nullptr;
  // The mask works as a modulo because the generator makes the slot count a power of two: 14 paths
  // give 32 slots.
  const std::uint64_t slot =
      context::internal::asset_hash(path, table_->seed) & (table_->slots.size() - 1);
  const std::int16_t index = table_->slots[slot];
  if (index < 0) return nullptr;
  const AssetRecord& record = table_->records[static_cast<std::size_t>(index)];
  // An unknown path can land in an occupied slot, so the stored path decides.
  return record.path == path ? &record : nullptr;
}

std::vector<std::uint8_t> decompress_asset(const AssetRecord& record) {
  std::vector<std::uint8_t> out(record.size);
  // Passes the buffer's capacity in and receives the byte count produced.
  std::size_t written = out.size();
  const auto result = BrotliDecoderDecompress(record.compressed.size(), record.compressed.data(),
                                              &written, out.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || written != record.size) {
    raise_fault("embedded asset " + std::string(record.path) + " does not decompress");
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view path) const {
  const AssetRecord* record = find(path);
  if (record == nullptr) return std::nullopt;
  return decompress_asset(*record);
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> EmbeddedAssets::all() const {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  files.reserve(table_->records.size());
  for (const AssetRecord& record : table_->records) {
    files.emplace_back(std::string(record.path), decompress_asset(record));
  }
  return files;
}

std::vector<std::string> EmbeddedAssets::csp_hashes(std::string_view /*page*/) const {
  return {table_->global_script_hashes.begin(), table_->global_script_hashes.end()};
}

}  // namespace nyra
