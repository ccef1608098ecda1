#include "src/lib/testing/update_stand_in.h"

#include <cstdlib>
#include <string>

#include "platform/updater/testing/test_curl_updater.h"

namespace nyra::testing {

namespace {

class StandInUpdaterFactory final : public updater::UpdaterFactory {
 public:
  StandInUpdaterFactory(std::string endpoint, std::string pubkey, std::string ca_file)
      : endpoint_(std::move(endpoint)),
        pubkey_(std::move(pubkey)),
        curl_(options(std::move(ca_file))) {}

  Result<std::unique_ptr<updater::Updater>> make(
      const updater::UpdaterSettings& settings) const override {
    // Only the endpoint list and the key are replaced, on a copy; the caller's other settings
    // reach the wrapped factory unchanged.
    updater::UpdaterSettings stand_in = settings;
    stand_in.endpoints = {endpoint_};
    stand_in.pubkey = pubkey_;
    return curl_.make(stand_in);
  }
  Result<> start_program_again() const override { return curl_.start_program_again(); }

 private:
  static updater::UpdaterOptions options(std::string ca_file) {
    updater::UpdaterOptions options;
    options.ca_file = std::move(ca_file);
    return options;
  }

  std::string endpoint_;
  std::string pubkey_;
  updater::testing::TestCurlUpdaterFactory curl_;
};

// Unset and set-but-empty both read as empty; getenv's null must not reach the std::string
// constructor.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

Result<std::shared_ptr<const updater::UpdaterFactory>> updater_factory_from_environment() {
  const std::string endpoint = variable(kUpdateEndpointVariable);
  const std::string pubkey = variable(kUpdatePubkeyVariable);
  const std::string ca_file = variable(kUpdateCaFileVariable);
  if (endpoint.empty() && pubkey.empty() && ca_file.empty()) {
    return std::make_shared<const updater::CurlUpdaterFactory>();
  }
  if (endpoint.empty() || pubkey.empty() || ca_file.empty()) {
    return fail(std::string("An update stand-in needs all of ") + kUpdateEndpointVariable + ", " +
                kUpdatePubkeyVariable + " and " + kUpdateCaFileVariable);
  }
  return std::make_shared<const StandInUpdaterFactory>(endpoint, pubkey, ca_file);
}

}  // namespace nyra::testing
