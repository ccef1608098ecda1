// Minisign public keys and signatures (Ed25519), checked with libsodium.
//
// A key file is an untrusted-comment line and the Base64 of "Ed" + 8-byte key id + 32-byte public
// key. A signature file is an untrusted-comment line, the Base64 of algorithm + key id + 64-byte
// signature, a "trusted comment: " line and the Base64 of the global signature over signature +
// trusted comment. Algorithm "Ed" signs the data itself, "ED" its BLAKE2b-512 digest.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/core/error.h"

namespace nyra::updater {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// `text` is the key file itself (two lines).
Result<MinisignKey> parse_minisign_key(std::string_view text);
// `base64` is the Base64 of the key file, as the configuration holds it.
Result<MinisignKey> parse_minisign_key_base64(std::string_view base64);

Result<MinisignSignature> parse_minisign_signature(std::string_view text);
Result<MinisignSignature> parse_minisign_signature_base64(std::string_view base64);

// Verifies data given as pieces (the data is the pieces in order). Succeeds only when the key ids
// match, the signature holds for the data and the global signature holds for the trusted comment.
// "ED" digests the pieces one by one; "Ed" needs the data in one piece and joins them if it must.
// Thread: any.
Result<> verify_minisign(const MinisignKey& key, const MinisignSignature& signature,
                         std::span<const std::span<const std::uint8_t>> pieces);

// Decodes standard Base64 (padding required, no whitespace).
Result<std::string> decode_base64(std::string_view text);

}  // namespace nyra::updater
