// The hash of the embedded asset index, shared by the build-time generator and the lookup.
#pragma once

#include <cstdint>
#include <string_view>

namespace nyra::context::internal {

// FNV-1a over the path, started from a seed-dependent basis and finished with a mix so that the low
// bits (the slot) depend on every byte. Thread: any; real-time safe: yes.
constexpr std::uint64_t asset_hash(std::string_view path, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (const char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

}  // namespace nyra::context::internal
