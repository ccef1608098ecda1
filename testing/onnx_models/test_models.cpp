/*
 * Finds the model files and the ONNX Runtime folder, raising a fault when one is absent, and
 * builds temporary folders of links to such files. with_runtime takes its paths from
 * real_nc_folder and passes them to with, which puts each link in the object's own folder. Both
 * return the object, so calls can be chained.
 */
#include "testing/onnx_models/test_models.h"

#include <unistd.h>

#include <atomic>
#include <string>

#include "base/core/fault.h"
#include "base/nc_resources/nc_files.h"

namespace nyra::testing {

std::filesystem::path test_model(std::string_view file_name) {
  auto path = std::filesystem::path(NYRA_TEST_MODELS_DIR) / file_name;
  if (!is_present_file(path)) raise_fault("test model missing: " + path.string());
  return path;
}

std::filesystem::path real_nc_folder() {
  auto folder = find_resource_folder();
  if (!folder) raise_fault("no resource folder: run scripts/setup");
  auto nc = *folder / kNcFolder;
  if (!is_present_file(nc / kNcFiles.runtime_library)) {
    raise_fault("ONNX Runtime missing in " + nc.string() + ": run scripts/setup");
  }
  return nc;
}

NcFolder::NcFolder() {
  // Process id and counter together keep names apart across programs and within one: process 812
  // makes nyra-nc-test-812-0, then nyra-nc-test-812-1.
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("nyra-nc-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Process ids are reused, and a leftover link of the same name would make with fail.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

NcFolder::~NcFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

NcFolder& NcFolder::with_runtime() {
  if (!kNcFiles.runtime_companion.empty()) {
    with(kNcFiles.runtime_companion, real_nc_folder() / kNcFiles.runtime_companion);
  }
  return with(kNcFiles.runtime_library, real_nc_folder() / kNcFiles.runtime_library);
}

NcFolder& NcFolder::with(std::string_view name, const std::filesystem::path& source) {
#ifdef _WIN32
  // Windows makes symbolic links only with a privilege: a second name for the same file, or a copy
  // where the folder is on another volume.
  std::error_code ec;
  std::filesystem::create_hard_link(std::filesystem::absolute(source), path_ / name, ec);
  if (ec) std::filesystem::copy_file(std::filesystem::absolute(source), path_ / name);
#else
  // The target must be absolute, because a relative one would be resolved from the temporary
  // folder.
  std::filesystem::create_symlink(std::filesystem::absolute(source), path_ / name);
#endif
  return *this;
}

}  // namespace nyra::testing

