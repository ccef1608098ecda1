// Where the engine tests find their ONNX models and ONNX Runtime, and throw-away `nc` folders
// assembled from them. Test support only.
#pragma once

#include <filesystem>
#include <string_view>

namespace nyra::testing {

// A model written by make_test_models.py into the build tree.
std::filesystem::path test_model(std::string_view file_name);
// The filled `nc` resource folder (ONNX Runtime and the real speech model); a fault when absent.
std::filesystem::path real_nc_folder();

// A fresh temporary folder that is removed with this object; files are linked in by name.
class NcFolder {
 public:
  NcFolder();
  ~NcFolder();
  NcFolder(const NcFolder&) = delete;
  NcFolder& operator=(const NcFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Links the real ONNX Runtime library (and the library it needs beside it, where there is one)
  // under its platform name.
  NcFolder& with_runtime();
  // Links `source` as `name`.
  NcFolder& with(std::string_view name, const std::filesystem::path& source);

 private:
  std::filesystem::path path_;
};

}  // namespace nyra::testing
