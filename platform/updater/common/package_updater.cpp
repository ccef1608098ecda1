#include "platform/updater/common/package_updater.h"

#include "platform/updater/common/launch.h"
#include "platform/updater/common/minisign.h"
#include "platform/updater/common/package.h"
#include "platform/updater/common/service.h"

namespace nyra::updater {
namespace {

// An answer to a check is small; anything longer is not one.
constexpr std::uint64_t kMaxAnswerBytes = 1 << 20;

bool successful(long status) { return status >= 200 && status <= 299; }

// One GET's limits and progress: refuses an error status and anything beyond the cap before it is
// stored, and reports each chunk before storing it.
class Intake final : public Receiver {
 public:
  Intake(std::uint64_t max_bytes, const ChunkCallback* on_chunk,
         std::function<void(std::span<const std::uint8_t>)> store)
      : max_bytes_(max_bytes), on_chunk_(on_chunk), store_(std::move(store)) {}

  bool head(long status, std::optional<std::uint64_t> total) override {
    total_ = total;
    if (!successful(status)) return false;
    if (total && *total > max_bytes_) return refuse("the announced length is beyond the limit");
    return true;
  }

  bool body(std::span<const std::uint8_t> bytes) override {
    if (bytes.size() > max_bytes_ - received_) return refuse("the answer is beyond the limit");
    received_ += bytes.size();
    if (on_chunk_ && *on_chunk_) (*on_chunk_)(bytes.size(), total_);
    store_(bytes);
    return true;
  }

  // The transport's answer, judged with what this intake saw.
  Result<long> judge(Result<long> status) const {
    if (refusal_) return fail(*refusal_);
    return status;
  }

 private:
  bool refuse(std::string why) {
    refusal_ = std::move(why);
    return false;
  }

  std::uint64_t max_bytes_;
  const ChunkCallback* on_chunk_;
  std::function<void(std::span<const std::uint8_t>)> store_;
  std::optional<std::uint64_t> total_;
  std::uint64_t received_ = 0;
  std::optional<std::string> refusal_;
};

class PackageUpdater final : public Updater {
 public:
  PackageUpdater(std::string endpoint, MinisignKey key, SemVer current, UpdaterOptions options,
                 std::unique_ptr<Transport> transport)
      : endpoint_(std::move(endpoint)),
        key_(key),
        current_(std::move(current)),
        options_(std::move(options)),
        transport_(std::move(transport)) {}

  Result<std::optional<UpdateDescription>> check() override {
    std::string body;
    Intake intake(kMaxAnswerBytes, nullptr, [&](std::span<const std::uint8_t> bytes) {
      body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    auto status = intake.judge(transport_->get(endpoint_, /*accept_json=*/true, intake));
    if (!status) return std::unexpected(status.error());
    return parse_check_answer(*status, body, current_);
  }

  Result<InstallEnd> download_and_install(const UpdateDescription& update,
                                          const ChunkCallback& on_chunk,
                                          const InstallHooks& hooks) override {
    auto signature = parse_minisign_signature_base64(update.signature);
    if (!signature) return std::unexpected(signature.error());

    PackageBuffer package;
    Intake intake(options_.max_package_bytes, &on_chunk,
                  [&](std::span<const std::uint8_t> bytes) { package.append(bytes); });
    auto status = intake.judge(transport_->get(update.url, /*accept_json=*/false, intake));
    if (!status) return std::unexpected(status.error());
    if (!successful(*status)) {
      return fail("the package download answered with status " + std::to_string(*status));
    }

    const auto pieces = package.pieces();
    if (auto verified = verify_minisign(key_, *signature, pieces); !verified) {
      return std::unexpected(verified.error());
    }

    std::error_code error;
    const auto parent = options_.temp_parent.empty() ? std::filesystem::temp_directory_path(error)
                                                     : options_.temp_parent;
    if (error) return fail("no temporary folder: " + error.message());
    auto installer = unpack_installer(package, parent, options_.max_package_bytes);
    if (!installer) return std::unexpected(installer.error());
    const auto self = this_program();
    if (!self) return std::unexpected(self.error());

    if (hooks.before_launch) hooks.before_launch();
    auto started = start_detached(installer->program, installer_arguments(this_process_id(), *self),
                                  installer->folder.path());
    if (!started) return std::unexpected(started.error());
    installer->folder.keep();  // the installer runs from it now
    return InstallEnd::kInstallerStarted;
  }

 private:
  std::string endpoint_;
  MinisignKey key_;
  SemVer current_;
  UpdaterOptions options_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace

Result<std::unique_ptr<Updater>> PackageUpdaterFactory::make(
    const UpdaterSettings& settings) const {
  if (settings.endpoints.size() != 1) return fail("the updater needs exactly one endpoint");
  const auto& endpoint = settings.endpoints.front();
  if (!endpoint.starts_with("https://")) return fail("the update endpoint is not https");
  auto key = parse_minisign_key_base64(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  auto current = parse_semver(settings.current_version);
  if (!current) return fail("the running version is not a semantic version");
  auto transport = transport_(options_);
  if (!transport) return std::unexpected(transport.error());
  return std::make_unique<PackageUpdater>(
      fill_endpoint(endpoint, kTarget, kArch, settings.current_version), *key, std::move(*current),
      options_, std::move(*transport));
}

Result<> PackageUpdaterFactory::start_program_again() const {
  const auto program = this_program();
  if (!program) return std::unexpected(program.error());
  std::error_code error;
  const auto working_folder = std::filesystem::current_path(error);
  if (error) return fail("cannot find the working folder: " + error.message());
  return start_detached(*program, this_program_arguments(), working_folder);
}

}  // namespace nyra::updater
