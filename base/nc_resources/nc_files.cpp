/*
 * Looks up resources through the error-code filesystem calls, so a failed lookup gives false or no
 * folder.
 */
#include "base/nc_resources/nc_files.h"

#include <cstdlib>
#include <system_error>

namespace nyra {

bool is_present_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) && !error;
}

std::optional<std::filesystem::path> find_resource_folder() {
  // An empty value counts as unset; any other is returned without checking that the folder exists.
  if (const char* override_dir = std::getenv("NYRA_RESOURCES_DIR");
      override_dir != nullptr && *override_dir != '\0') {
    return std::filesystem::path(override_dir);
  }
  std::error_code error;
  std::filesystem::path built_in(NYRA_DEFAULT_RESOURCES_DIR);
  if (std::filesystem::is_directory(built_in, error)) return built_in;
  return std::nullopt;
}

}  // namespace nyra
