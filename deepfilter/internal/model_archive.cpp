/*
 * Unpacks a gzip-compressed tar held in memory into three model byte vectors and one parsed
 * configuration, and turns configuration text into numbers. df_model_archive_read drives
 * libarchive, which pulls its input through read_block; the members it picks go through
 * read_member, and config.ini goes on through DfConfig::parse. A fault at any step ends the read
 * with an error, so a partly read archive is not handed out. Absent members are no error here:
 * their parts stay empty, and the caller has to check for that.
 */
#include "deepfilter/internal/model_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <string>

#include "base/core/decimal.h"
#include "deepfilter/internal/ini_reader.h"

namespace nyra::deepfilter {

// ---- configuration document ----

DfResult<DfConfig> DfConfig::parse(std::string_view text) {
  DfConfig config;
  const std::size_t line =
      read_ini(text, [&](std::string_view section, std::string_view key, std::string_view value) {
        // The views are copied into owned strings, so the document does not depend on `text` once
        // parsing is over. A key that is reported twice keeps its last value, because set
        // overwrites.
        config.set(std::string(section), std::string(key), std::string(value));
      });
  // Zero stands for success; any other value is the number of the faulty line, and the entries
  // stored so far are dropped with `config`.
  if (line != 0) return df_fail("INI syntax error on line " + std::to_string(line));
  return config;
}

void DfConfig::set(const std::string& section, const std::string& key, std::string value) {
  // A section comes into being only here, together with a key, so has_section stays false for a
  // section for which no key is reported.
  sections_[section].insert_or_assign(key, std::move(value));
}

bool DfConfig::has_section(std::string_view section) const {
  return sections_.find(section) != sections_.end();
}

const std::string* DfConfig::find(std::string_view section, std::string_view key) const {
  const auto s = sections_.find(section);
  if (s == sections_.end()) return nullptr;
  const auto k = s->second.find(key);
  // The pointer leads into the map. Adding other keys leaves it valid, since map nodes do not
  // move, but replacing or destroying the document ends it.
  return k == s->second.end() ? nullptr : &k->second;
}

DfResult<std::uint64_t> df_parse_u64(std::string_view key, std::string_view text) {
  const std::string what = "Invalid value \"" + std::string(text) + "\" for " + std::string(key);
  const auto value = parse_decimal_u64(text);
  if (value) return *value;
  switch (value.error()) {
    case DecimalError::kEmpty:
      return df_fail(what, {"cannot parse integer from empty string"});
    case DecimalError::kTooLarge:
      return df_fail(what, {"number too large to fit in target type"});
    case DecimalError::kInvalidDigit:
      // Leaves the switch for the return below it, which also gives a result for any error value
      // without a case of its own.
      break;
  }
  return df_fail(what, {"invalid digit found in string"});
}

DfResult<float> df_parse_f32(std::string_view key, std::string_view text) {
  const auto value = parse_decimal_f32(text);
  if (!value) {
    return df_fail("Invalid value \"" + std::string(text) + "\" for " + std::string(key),
                   {"invalid float literal"});
  }
  return *value;
}

// ---- archive ----

namespace {

// archive_read_free also closes the archive, so each early return of the reader releases
// everything through this deleter.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// Hands the in-memory archive to the decompressor in blocks of 32 KiB.
struct MemorySource {
  // Not owned: the caller's bytes must outlive the reading. `offset` never passes data.size(),
  // which keeps the unsigned subtraction in read_block from wrapping.
  std::span<const std::uint8_t> data;
  std::size_t offset = 0;
};
constexpr std::size_t kInputBlock = 32 * 1024;

la_ssize_t read_block(archive*, void* user, const void** buffer) {
  auto* source = static_cast<MemorySource*>(user);
  // 70,000 bytes are handed out as 32,768, 32,768 and 4,464; the next call returns 0, which
  // libarchive takes as the end of the input.
  const std::size_t n = std::min(kInputBlock, source->data.size() - source->offset);
  *buffer = source->data.data() + source->offset;
  source->offset += n;
  return static_cast<la_ssize_t>(n);
}

// Returns a copy because the text belongs to the handle, which is freed when the reader returns
// its error.
std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// The last component of a member path; "/" and "\" both separate components.
std::string_view last_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // Trailing separators are gone by now, so "a/b/" gives "b", and a path made only of separators
  // gives an empty name that matches no member.
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

DfResult<std::vector<std::uint8_t>> read_member(archive* a, archive_entry* entry) {
  std::vector<std::uint8_t> bytes;
  if (archive_entry_size_is_set(entry) != 0 && archive_entry_size(entry) > 0) {
    bytes.reserve(static_cast<std::size_t>(archive_entry_size(entry)));
  }
  std::array<std::uint8_t, 64 * 1024> block;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, block.data(), block.size());
    if (n == 0) break;
    // libarchive's warning status is negative too, so a mere warning while reading data also fails
    // the member, unlike one on a header.
    if (n < 0) return df_fail(archive_text(a));
    bytes.insert(bytes.end(), block.begin(), block.begin() + n);
  }
  return bytes;
}

}  // namespace

DfResult<DfModelArchive> df_model_archive_read(std::span<const std::uint8_t> data) {
  DfModelArchive result;
  // The forced gzip filter would read data without the gzip signature as an empty stream, that is
  // as an archive without members; such data is damaged.
  if (data.size() < 2 || data[0] != 0x1f || data[1] != 0x8b) {
    return df_fail("Could not open model tar entry.", {"invalid gzip header"});
  }
  // Declared before the handle so that it is destroyed after it: libarchive keeps the pointer to
  // `source` and calls read_block with it during every later read.
  MemorySource source{data};
  ArchivePtr a(archive_read_new());
  if (!a) return df_fail("Could not extract models from tar file.", {"out of memory"});
  // Gzip and tar are fixed, not guessed: opening sets up the stream, and every fault of the data
  // shows when a member header is read.
  if (archive_read_append_filter(a.get(), ARCHIVE_FILTER_GZIP) != ARCHIVE_OK ||
      archive_read_set_format(a.get(), ARCHIVE_FORMAT_TAR) != ARCHIVE_OK ||
      archive_read_open(a.get(), &source, nullptr, read_block, nullptr) != ARCHIVE_OK) {
    return df_fail("Could not extract models from tar file.", {archive_text(a.get())});
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A header that comes with a warning is still usable. Any other status ends the whole read,
    // and the members collected so far are discarded.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return df_fail("Could not open model tar entry.", {archive_text(a.get())});
    }
    // Only regular files can be members we use; directories and links are skipped.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr) continue;
    const std::string_view name = last_component(raw_path);
    // Stays null for config.ini alone, which is how the code below tells a model from the
    // configuration.
    std::vector<std::uint8_t>* model = nullptr;
    if (name == "enc.onnx") {
      model = &result.enc;
    } else if (name == "erb_dec.onnx") {
      model = &result.erb_dec;
    } else if (name == "df_dec.onnx") {
      model = &result.df_dec;
    } else if (name != "config.ini") {
      continue;
    }
    auto bytes = read_member(a.get(), entry);
    if (!bytes) return std::unexpected(bytes.error());
    // Assigning also means that a later model of the same name replaces an earlier one, just as
    // with the configuration.
    if (model != nullptr) {
      *model = std::move(*bytes);
      continue;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto config = DfConfig::parse(text);
    if (!config) {
      return df_fail("Could not load config from tar file.", {config.error().full_text()});
    }
    result.config = std::move(*config);
  }
  return result;
}

}  // namespace nyra::deepfilter
