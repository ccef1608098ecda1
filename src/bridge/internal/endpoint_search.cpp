/*
 * Fetches active endpoints by index until the caller's test accepts one. Every read step shares
 * one error formatter and returns at once, so an unreadable endpoint ends the search even if a
 * later one would match. A search without a match is a success that holds null.
 */
#include "src/bridge/internal/endpoint_search.h"

#include <string>

namespace nyra::bridge_internal {

Result<std::unique_ptr<audio::AudioEndpoint>> find_active_endpoint(
    audio::DeviceEnumerator& enumerator, audio::DataFlow flow, std::string_view label,
    const std::function<bool(audio::AudioEndpoint&)>& matches) {
  auto read_failed = [&](const audio::AudioError& error) {
    return fail("Не удалось прочитать " + std::string(label) + ": " + error.describe());
  };
  auto collection = enumerator.endpoints(flow, audio::kDeviceStateActive);
  if (!collection) return read_failed(collection.error());
  auto count = (*collection)->count();
  if (!count) return read_failed(count.error());
  for (std::size_t i = 0; i < *count; ++i) {
    auto endpoint = (*collection)->item(i);
    if (!endpoint) return read_failed(endpoint.error());
    if (matches(**endpoint)) return std::move(*endpoint);
  }
  return std::unique_ptr<audio::AudioEndpoint>();
}

}  // namespace nyra::bridge_internal
