/*
 * Parses minisign key and signature files into fixed-size arrays and verifies data against them.
 * The _base64 parsers unwrap a whole encoded file and hand its text to the plain parsers, which
 * decode the Base64 lines inside it through decode_exact. verify_minisign takes the two parsed
 * structures and checks the key id, then the data, then the trusted comment, stopping at the first
 * failure.
 */
#include "platform/updater/common/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace nyra::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space is part of the prefix, so a line without it is refused.
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits `text` into lines ended by "\n" (a "\r" before it is dropped); the last line may lack its
// line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text. A final line feed adds no empty line: "a\nb\n" gives
  // two lines, "a\nb\n\n" three.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The exact size is what lets the parsers copy from fixed offsets without further bounds checks.
Result<std::string> decode_exact(std::string_view base64, std::size_t size, const char* what) {
  auto bytes = decode_base64(base64);
  if (!bytes || bytes->size() != size)
    return fail(std::string(what) + " is not valid Base64 of " + std::to_string(size) + " bytes");
  return bytes;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  // Returns 1 when the library is already initialised, so repeated calls are fine and a negative
  // value alone means failure.
  if (sodium_init() < 0) return fail("libsodium cannot start");
  // Three bytes for four characters, plus three for a tail shorter than four: 100 characters get
  // 78 bytes and decode to at most 75.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Because end is passed, the decoder can stop at a bad character and still return 0; comparing
  // end with the end of the text refuses such a partial decode.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("invalid Base64");
  }
  out.resize(length);
  return out;
}

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return fail("a public key file has a comment line and a key line");
  }
  // 42 = 2 + 8 + 32, which is 56 Base64 characters; the copies below start at 2 and 10.
  auto bytes = decode_exact(lines[1], 42, "the key line");
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->compare(0, 2, "Ed") != 0) return fail("the key is not an Ed25519 minisign key");
  MinisignKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.public_key.data(), bytes->data() + 10, 32);
  return key;
}

Result<MinisignKey> parse_minisign_key_base64(std::string_view base64) {
  auto text = decode_base64(base64);
  if (!text) return fail("the public key is not Base64");
  return parse_minisign_key(*text);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto lines = lines_of(text);
  // The first line is checked for its prefix but not kept, since no signature covers it.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("a signature file has four lines");
  }
  auto bytes = decode_exact(lines[1], 74, "the signature line");
  if (!bytes) return std::unexpected(bytes.error());
  auto global = decode_exact(lines[3], 64, "the global signature line");
  if (!global) return std::unexpected(global.error());
  MinisignSignature signature;
  const auto algorithm = bytes->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("unknown signature algorithm");
  signature.prehashed = algorithm == "ED";
  std::memcpy(signature.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(signature.signature.data(), bytes->data() + 10, 64);
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

Result<MinisignSignature> parse_minisign_signature_base64(std::string_view base64) {
  auto text = decode_base64(base64);
  if (!text) return fail("the signature is not Base64");
  return parse_minisign_signature(*text);
}

Result<> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                         std::span<const std::span<const std::uint8_t>> pieces) {
  if (sodium_init() < 0) return fail("libsodium cannot start");
  // Without this a wrong key would be reported as a signature that does not match the data.
  if (key.key_id != signature.key_id) return fail("the signature was made with another key");

  // message may point into joined or digest, so both are declared outside the branches and live
  // until the check.
  std::vector<std::uint8_t> joined;
  std::span<const std::uint8_t> message;
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  if (signature.prehashed) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    for (const auto piece : pieces) crypto_generichash_update(&state, piece.data(), piece.size());
    crypto_generichash_final(&state, digest.data(), digest.size());
    message = digest;
  } else if (pieces.size() == 1) {
    message = pieces.front();
  } else {
    for (const auto piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
    message = joined;
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                  key.public_key.data()) != 0) {
    return fail("the signature does not match the data");
  }

  // The signed text is the 64 signature bytes followed by the comment, so a 10-byte comment gives
  // 74 bytes. This ties the comment to this signature: one taken from another signature fails.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                  key.public_key.data()) != 0) {
    return fail("the trusted comment does not match its signature");
  }
  return {};
}

}  // namespace nyra::updater
