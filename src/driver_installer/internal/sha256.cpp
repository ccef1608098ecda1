#include "src/driver_installer/internal/sha256.h"

#include <sodium.h>

namespace nyra::driver_installer::internal {

std::string sha256_hex(std::string_view bytes) {
  // Picks the fastest implementation for this processor; safe to repeat from any thread.
  if (sodium_init() < 0) return {};
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

}  // namespace nyra::driver_installer::internal
