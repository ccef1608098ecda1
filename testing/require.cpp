/*
 * Answers the two questions behind skipping or failing a test: which nc files are absent, as text,
 * and whether the environment demands them.
 */
#include "testing/require.h"

#include <cstdlib>
#include <string_view>

#include "base/nc_resources/nc_files.h"

namespace nyra::testing {

std::string absent_nc_files(const std::optional<std::filesystem::path>& resource_folder) {
  if (!resource_folder) return "no resource folder";
  const auto nc = *resource_folder / kNcFolder;
  std::string absent;
  for (std::string_view name :
       {kNcFiles.runtime_library, kNcFiles.runtime_companion, kNcFiles.speech_model,
        kNcFiles.balanced_model, kNcFiles.strongest_model}) {
    // An empty name joined to nc would point at the folder itself, so it is passed over.
    if (name.empty() || is_present_file(nc / name)) continue;
    absent += (absent.empty() ? "" : ", ") + std::string(name);
  }
  return absent.empty() ? "all files present in " + nc.string()
                        : absent + " missing in " + nc.string();
}

bool resources_required() {
  const char* value = std::getenv("NYRA_REQUIRE_RESOURCES");
  // The null check comes first because a string_view must not be built from null.
  return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

}  // namespace nyra::testing
