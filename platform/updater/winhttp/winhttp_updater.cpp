/*
 * Carries out HTTPS GET requests with WinHTTP for the shared package updater, which receives
 * make_transport as its way to create a connection. make_transport reads the optional pinned
 * certificate, opens the session and gives both to a WinHttpTransport. Its get() takes an address
 * apart, sends the request and passes the status, length and body chunks to a Receiver. With a
 * pinned certificate, on_status records during the send whether each connection showed that
 * certificate, and get() reads the verdict before the receiver is given anything.
 */
#include "platform/updater/winhttp/winhttp_updater.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
// clang-format on

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/system/windows/windows_text.h"
#include "platform/updater/common/service.h"

namespace nyra::updater {
namespace {

// unique_ptr skips the deleter for null, so a failed open needs no cleanup. In get() the request
// is declared after its connection and is therefore closed before it.
struct InternetDeleter {
  void operator()(void* handle) const { ::WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

// Call it right after the failing function, since a later system call may replace the thread's
// error code. In a return statement the text is built before the local handles close, so closing
// them cannot disturb it.
Result<long> last_error(const char* what) {
  return fail(std::string(what) + ": " + system::windows_error_text(::GetLastError()));
}

// The DER bytes of the first certificate of a PEM file.
Result<std::vector<std::uint8_t>> read_pem_certificate(const std::string& file) {
  std::ifstream in(std::filesystem::path(system::wide_from_utf8(file)), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  // A file that cannot be opened leaves the stream failed, while an empty one opens normally and
  // is caught by the second test.
  if (!in || pem.empty()) return fail("cannot read the certificate file " + file);
  // The first call only measures the decoded size. The second fills the buffer and sets size to
  // the bytes written, to which the vector is then cut.
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr)) {
    return fail("the certificate file holds no certificate");
  }
  std::vector<std::uint8_t> der(size);
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              der.data(), &size, nullptr, nullptr)) {
    return fail("the certificate file holds no certificate");
  }
  der.resize(size);
  return der;
}

// The pinned certificate's check of every connection a request makes, redirects included: WinHTTP
// reports each one as it sends the request on it.
struct PinCheck {
  const std::vector<std::uint8_t>* pinned = nullptr;
  // Zero after a transfer means that no connection was checked, which get() treats as a failure
  // and not as a match.
  int connections = 0;
  bool mismatch = false;
};

// WinHTTP calls this with the address of get()'s PinCheck as context. The mismatch flag is only
// ever set, never cleared, so one wrong certificate along a chain of redirects fails the whole
// request even if the last server shows the right one.
void CALLBACK on_status(HINTERNET request, DWORD_PTR context, DWORD status, void*, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto* check = reinterpret_cast<PinCheck*>(context);
  ++check->connections;
  PCCERT_CONTEXT certificate = nullptr;
  DWORD size = sizeof certificate;
  // Starts as false so that a certificate that cannot be read counts as a mismatch.
  bool same = false;
  if (::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) &&
      certificate != nullptr) {
    // The encoded certificates are compared whole. The size comes first because std::equal reads
    // as many bytes from the second range as the first one holds. The context belongs to the
    // caller and is freed after the comparison.
    same = certificate->cbCertEncoded == check->pinned->size() &&
           std::equal(check->pinned->begin(), check->pinned->end(), certificate->pbCertEncoded);
    ::CertFreeCertificateContext(certificate);
  }
  if (!same) check->mismatch = true;
}

class WinHttpTransport final : public Transport {
 public:
  WinHttpTransport(Internet session, std::vector<std::uint8_t> pinned)
      : session_(std::move(session)), pinned_(std::move(pinned)) {}

  // Returns the HTTP status, also for statuses such as 404, and an error only when the transfer
  // itself fails or is refused.
  Result<long> get(const std::string& url, bool accept_json, Receiver& receiver) override {
    const std::wstring address = system::wide_from_utf8(url);
    // A null pointer with a nonzero length asks WinHttpCrackUrl for a pointer into the given
    // address. The parts are therefore not null-terminated, need their lengths, and are valid only
    // while address lives.
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!::WinHttpCrackUrl(address.c_str(), 0, 0, &parts)) return fail("not an address: " + url);
    if (parts.nScheme != INTERNET_SCHEME_HTTPS) return fail("not an https address: " + url);
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    Internet connection(::WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return last_error("cannot reach the server");
    Internet request(::WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          WINHTTP_FLAG_SECURE));
    if (!request) return last_error("cannot make the request");

    DWORD redirects = 10;
    ::WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                       sizeof redirects);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    // A redirect count that cannot be set is ignored, but a failure here ends the request before
    // anything is sent.
    if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy,
                            sizeof policy)) {
      return last_error("cannot keep redirects on https");
    }
    // A local is enough because the session is synchronous: the callback runs while get() is
    // inside WinHTTP's calls.
    PinCheck pin{&pinned_};
    if (!pinned_.empty()) {
      // Only the unknown issuer and the name mismatch are waived, so an expired certificate still
      // fails. The comparison in on_status stands in for the two waived checks. Without a pinned
      // certificate neither is set, and the system's judgement applies in full.
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
      if (!::WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags) ||
          ::WinHttpSetStatusCallback(request.get(), &on_status, WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                     0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        return last_error("cannot pin the certificate");
      }
    }

    const wchar_t* headers =
        accept_json ? L"Accept: application/json" : WINHTTP_NO_ADDITIONAL_HEADERS;
    if (!::WinHttpSendRequest(request.get(), headers, static_cast<DWORD>(-1L),
                              WINHTTP_NO_REQUEST_DATA, 0, 0, reinterpret_cast<DWORD_PTR>(&pin)) ||
        !::WinHttpReceiveResponse(request.get(), nullptr)) {
      return last_error("transfer failed");
    }
    // Must come before receiver.head(), so that nothing from a server with another certificate
    // reaches the receiver.
    if (!pinned_.empty() && (pin.connections == 0 || pin.mismatch)) {
      return fail("the server's certificate is not the pinned one");
    }

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                               WINHTTP_NO_HEADER_INDEX)) {
      return last_error("no status");
    }
    // A receiver that declines here is no error: the body is left unread and the caller gets the
    // status. Refusing a chunk in body() does make get() fail.
    if (!receiver.head(static_cast<long>(status), content_length(request.get()))) return status;

    // Each read overwrites the same 64 KiB, so a receiver must take what it needs before body()
    // returns.
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (true) {
      DWORD got = 0;
      if (!::WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                             &got)) {
        return last_error("transfer failed");
      }
      // A successful read of zero bytes marks the end of the body.
      if (got == 0) return static_cast<long>(status);
      if (!receiver.body({buffer.data(), got})) return fail("the transfer was refused");
    }
  }

 private:
  // Read as text because WINHTTP_QUERY_FLAG_NUMBER yields only 32 bits. A missing header, as in a
  // chunked answer, gives no value.
  static std::optional<std::uint64_t> content_length(HINTERNET request) {
    wchar_t text[64] = {};
    DWORD size = sizeof text;
    if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                               text, &size, WINHTTP_NO_HEADER_INDEX)) {
      return std::nullopt;
    }
    // WinHTTP reports size in bytes without the terminating null: "1048576" gives 14, hence 7
    // characters.
    return parse_content_length(system::utf8_from_wide({text, size / sizeof(wchar_t)}));
  }

  Internet session_;
  std::vector<std::uint8_t> pinned_;
};

// An empty pinned vector is what tells get() to rely on the system's certificate store. The
// timeouts are set on the session and inherited by its requests: none for resolving names, 30
// seconds to connect, 60 each to send and to receive.
Result<std::unique_ptr<Transport>> make_transport(const UpdaterOptions& options) {
  std::vector<std::uint8_t> pinned;
  if (!options.ca_file.empty()) {
    auto read = read_pem_certificate(options.ca_file);
    // An unreadable certificate file stops here instead of falling back to the system's store.
    if (!read) return std::unexpected(read.error());
    pinned = std::move(*read);
  }
  // The user's proxy settings, as the system's other programs use them.
  Internet session(::WinHttpOpen(L"Nyra NC updater", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    return fail("WinHTTP cannot start: " + system::windows_error_text(::GetLastError()));
  }
  // A server that stops sending ends the transfer instead of holding the operation forever.
  ::WinHttpSetTimeouts(session.get(), 0, 30000, 60000, 60000);
  return std::make_unique<WinHttpTransport>(std::move(session), std::move(pinned));
}

}  // namespace

WinHttpUpdaterFactory::WinHttpUpdaterFactory(UpdaterOptions options)
    : PackageUpdaterFactory(std::move(options), &make_transport) {}

}  // namespace nyra::updater
