#include "platform/updater/curl/curl_updater.h"

#include <curl/curl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string_view>

#include "platform/updater/curl/minisign.h"
#include "platform/updater/curl/package.h"
#include "platform/updater/curl/service.h"

namespace nyra::updater {
namespace {

// An answer to a check is small; anything longer is not one.
constexpr std::uint64_t kMaxAnswerBytes = 1 << 20;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  std::uint64_t max_bytes = 0;
  std::optional<std::uint64_t> total;  // Content-Length of the response being received
  std::uint64_t received = 0;
  const ChunkCallback* on_chunk = nullptr;
  std::function<void(std::span<const std::uint8_t>)> store;
};

// Responses that another one follows: informational ones and redirects.
bool is_interim(long status) {
  return (status >= 100 && status < 200) || (status >= 300 && status < 400);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->total.reset();  // a new response after a redirect
  } else if (line.size() > 15 && curl_strnequal(line.data(), "content-length:", 15)) {
    transfer->total = parse_content_length(line.substr(15));
  } else if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!is_interim(status)) {
      // Refuse before the body: an error status, or a length beyond the cap.
      if (status < 200 || status > 299) return 0;
      if (transfer->total && *transfer->total > transfer->max_bytes) return 0;
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const auto length = size * count;
  if (length > transfer->max_bytes - transfer->received) return 0;
  transfer->received += length;
  if (transfer->on_chunk && *transfer->on_chunk) (*transfer->on_chunk)(length, transfer->total);
  transfer->store({reinterpret_cast<const std::uint8_t*>(data), length});
  return length;
}

void start_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlUpdater final : public Updater {
 public:
  CurlUpdater(std::string endpoint, MinisignKey key, SemVer current, CurlUpdaterOptions options)
      : endpoint_(std::move(endpoint)),
        key_(key),
        current_(std::move(current)),
        options_(std::move(options)) {}

  Result<std::optional<UpdateDescription>> check() override {
    std::string body;
    Transfer transfer;
    transfer.max_bytes = kMaxAnswerBytes;
    transfer.store = [&](std::span<const std::uint8_t> bytes) {
      body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    auto status = get(endpoint_, transfer, /*accept_json=*/true);
    if (!status) return std::unexpected(status.error());
    return parse_check_answer(*status, body, current_);
  }

  Result<InstallEnd> download_and_install(const UpdateDescription& update,
                                          const ChunkCallback& on_chunk,
                                          const InstallHooks& hooks) override {
    auto signature = parse_minisign_signature_base64(update.signature);
    if (!signature) return std::unexpected(signature.error());

    PackageBuffer package;
    Transfer transfer;
    transfer.max_bytes = options_.max_package_bytes;
    transfer.on_chunk = &on_chunk;
    transfer.store = [&](std::span<const std::uint8_t> bytes) { package.append(bytes); };
    auto status = get(update.url, transfer, /*accept_json=*/false);
    if (!status) return std::unexpected(status.error());
    if (*status < 200 || *status > 299) {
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
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail("cannot find this program: " + error.message());

    if (hooks.before_launch) hooks.before_launch();
    auto started = start_detached(installer->program, installer_arguments(::getpid(), self),
                                  installer->folder.path());
    if (!started) return std::unexpected(started.error());
    installer->folder.keep();  // the installer runs from it now
    return InstallEnd::kInstallerStarted;
  }

 private:
  // Fetches `url` over HTTPS into `transfer`; the answer's status, or why there is none.
  Result<long> get(const std::string& url, Transfer& transfer, bool accept_json) const {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail("libcurl cannot start");
    transfer.curl = curl.get();
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    if (accept_json) headers.reset(curl_slist_append(nullptr, "Accept: application/json"));

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // A server that stops sending ends the transfer instead of holding the operation forever.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Nyra NC updater");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_WRITE_ERROR && (status < 200 || status > 299)) return status;
    if (code != CURLE_OK) return fail(std::string("transfer failed: ") + curl_easy_strerror(code));
    return status;
  }

  std::string endpoint_;
  MinisignKey key_;
  SemVer current_;
  CurlUpdaterOptions options_;
};

}  // namespace

Result<std::unique_ptr<Updater>> CurlUpdaterFactory::make(const UpdaterSettings& settings) const {
  if (settings.endpoints.size() != 1) return fail("the updater needs exactly one endpoint");
  const auto& endpoint = settings.endpoints.front();
  if (!endpoint.starts_with("https://")) return fail("the update endpoint is not https");
  auto key = parse_minisign_key_base64(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  auto current = parse_semver(settings.current_version);
  if (!current) return fail("the running version is not a semantic version");
  start_curl_once();
  return std::make_unique<CurlUpdater>(
      fill_endpoint(endpoint, kTarget, kArch, settings.current_version), *key, std::move(*current),
      options_);
}

Result<> CurlUpdaterFactory::start_program_again() const {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot find this program: " + error.message());
  const auto working_folder = std::filesystem::current_path(error);
  if (error) return fail("cannot find the working folder: " + error.message());
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
  if (!arguments.empty()) arguments.erase(arguments.begin());  // the program's own name
  return start_detached(program, arguments, working_folder);
}

}  // namespace nyra::updater
