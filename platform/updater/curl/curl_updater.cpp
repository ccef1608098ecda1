/*
 * Carries out the updater's HTTPS GET with libcurl. CurlTransport::get sets up a fresh handle for
 * each call and blocks in curl_easy_perform, while libcurl calls on_header and on_body on the same
 * thread; these pass the final response on to the Receiver through a Transfer on get's stack. The
 * factory supplies the function that creates the transport, and that function initialises libcurl
 * first.
 */
#include "platform/updater/curl/curl_updater.h"

#include <curl/curl.h>

#include <mutex>
#include <string_view>

#include "platform/updater/common/service.h"

namespace nyra::updater {
namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  Receiver* receiver = nullptr;
  std::optional<std::uint64_t> total;  // Content-Length of the response being received
  // Tells a refused head from a refused body, since libcurl reports CURLE_WRITE_ERROR for both.
  bool head_refused = false;
};

// Responses that another one follows: informational ones and redirects.
bool is_interim(long status) {
  return (status >= 100 && status < 200) || (status >= 300 && status < 400);
}

// libcurl hands over one complete header line per call, without a terminating null, hence the view
// with an explicit length. Any return value other than that length aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // Without the reset, a redirect that announced 0 bytes would lend that length to a final
    // response that announces none.
    transfer->total.reset();  // a new response after a redirect
  } else if (line.size() > 15 && curl_strnequal(line.data(), "content-length:", 15)) {
    // The prefix is 15 characters long, and the size test keeps the comparison inside the line.
    // The value still has its blank and line end, which parse_content_length trims.
    transfer->total = parse_content_length(line.substr(15));
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends the headers, so the status and length are complete and the receiver can
    // decide before any of the body arrives.
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!is_interim(status) && !transfer->receiver->head(status, transfer->total)) {
      transfer->head_refused = true;
      return 0;
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  const auto length = size * count;
  if (!transfer->receiver->body({reinterpret_cast<const std::uint8_t*>(data), length})) return 0;
  return length;
}

// Global initialisation is not guaranteed to be thread-safe in every libcurl build, so it must not
// be left to the first curl_easy_init, which could run on several threads at once.
void start_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(std::string ca_file) : ca_file_(std::move(ca_file)) {}

  Result<long> get(const std::string& url, bool accept_json, Receiver& receiver) override {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return fail("libcurl cannot start");
    Transfer transfer;
    transfer.curl = curl.get();
    transfer.receiver = &receiver;
    // libcurl keeps the pointer to this list without copying it, so the list has to live until
    // curl_easy_perform returns.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    if (accept_json) headers.reset(curl_slist_append(nullptr, "Accept: application/json"));

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect to an http address ends in an error here instead of being followed.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Keeps libcurl from using signals for its timeouts, which would be unsound in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // A server that stops sending ends the transfer instead of holding the operation forever.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Less than 1 byte per second over 60 seconds aborts. There is no limit on the total time, so
    // a large package on a slow line can still finish.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Nyra NC updater");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (!ca_file_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A receiver that declined the head made its decision on the status, so this counts as an
    // answered request. A body refused midway falls through to the failure below.
    if (code == CURLE_WRITE_ERROR && transfer.head_refused) return status;
    if (code != CURLE_OK) return fail(std::string("transfer failed: ") + curl_easy_strerror(code));
    return status;
  }

 private:
  std::string ca_file_;
};

}  // namespace

CurlUpdaterFactory::CurlUpdaterFactory(UpdaterOptions options)
    : PackageUpdaterFactory(std::move(options),
                            [](const UpdaterOptions& o) -> Result<std::unique_ptr<Transport>> {
                              start_curl_once();
                              return std::make_unique<CurlTransport>(o.ca_file);
                            }) {}

}  // namespace nyra::updater
