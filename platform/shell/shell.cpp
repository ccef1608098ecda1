/*
 * Holds the parts of the shell that do not depend on a window system: one-time replies to calls,
 * asset lookup, the machine's folders and the final process exit. A reply's copies share one state
 * whose atomic flag decides which answer reaches the sink. Asset lookup cleans the request path,
 * tries a fixed list of candidates and labels the match with a MIME type.
 */
#include "platform/shell/shell.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/nc_resources/nc_files.h"

namespace nyra::shell {

struct Reply::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

bool Reply::resolve(Json result) const {
  // The exchange tests and sets the flag in one step, so when several threads answer at once
  // exactly one gets past it. A default-constructed reply has no state and returns false here.
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->sink) state_->sink(true, std::move(result));
  return true;
}

bool Reply::reject(std::string message) const {
  if (!state_ || state_->answered.exchange(true)) return false;
  // The message travels as a JSON string, so the sink takes the same kind of value for both
  // outcomes.
  if (state_->sink) state_->sink(false, Json(std::move(message)));
  return true;
}

bool Reply::answered() const { return state_ && state_->answered.load(); }

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

namespace {

std::string_view mime_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"},           {".css", "text/css"},
      {".woff2", "font/woff2"}, {".json", "application/json"},        {".svg", "image/svg+xml"},
      {".png", "image/png"},    {".ico", "image/vnd.microsoft.icon"}, {".txt", "text/plain"}};
  for (const auto& [ending, type] : kTypes) {
    // The comparison is case-sensitive: "LOGO.PNG" falls through to the generic binary type.
    if (path.ends_with(ending)) return type;
  }
  return "application/octet-stream";
}

}  // namespace

std::optional<Asset> find_asset(const AssetProvider& assets, std::string_view request_path) {
  // Query and fragment are not part of the file's name.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  std::string path(request_path);
  // A request for "/" is emptied here and then becomes index.html. The leading slash is dropped
  // because the lookup below adds its own.
  if (path.ends_with('/')) path.pop_back();
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    if (auto bytes = assets.get("/" + candidate)) {
      // Path and type come from the candidate that matched, not from the request: a missing
      // "/app.js" answered by the index page is labelled text/html.
      return Asset{"/" + candidate, std::move(*bytes), std::string(mime_type(candidate))};
    }
  }
  return std::nullopt;
}

namespace {

class SystemPaths final : public PathResolver {
 public:
  SystemPaths(std::string identifier, ResourceFinder find_resources)
      : identifier_(std::move(identifier)), find_resources_(std::move(find_resources)) {}

  Result<std::filesystem::path> resource_folder() const override {
    if (auto folder = find_resources_()) return *std::move(folder);
    return fail("Cannot resolve the resource folder.");
  }

  Result<std::filesystem::path> local_data_folder() const override {
#ifdef _WIN32
    PWSTR folder = nullptr;
    const HRESULT found = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
    // Copies the text into a path before the buffer is freed. Freeing is also right after a failed
    // call, as the pointer may be null.
    std::filesystem::path local = SUCCEEDED(found) ? std::filesystem::path(folder) : "";
    ::CoTaskMemFree(folder);
    if (local.empty()) return fail("Cannot resolve the local data folder.");
    // Going through u8string makes the path read the identifier as UTF-8 instead of the system's
    // narrow code page.
    return local / std::filesystem::path(std::u8string(identifier_.begin(), identifier_.end()));
#else
    const char* data = std::getenv("XDG_DATA_HOME");
    // Only an absolute path counts; an unset, empty or relative value falls back to HOME, which
    // must be absolute too.
    if (data != nullptr && data[0] == '/') return std::filesystem::path(data) / identifier_;
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return fail("Cannot resolve the local data folder.");
    return std::filesystem::path(home) / ".local" / "share" / identifier_;
#endif
  }

 private:
  std::string identifier_;
  ResourceFinder find_resources_;
};

}  // namespace

std::unique_ptr<PathResolver> system_path_resolver(std::string identifier,
                                                   ResourceFinder find_resources) {
  // Ensures the resolver never holds an empty finder, which would throw when resource_folder calls
  // it.
  if (!find_resources) find_resources = find_resource_folder;
  return std::make_unique<SystemPaths>(std::move(identifier), std::move(find_resources));
}

void finish_process(int status) {
  // _exit skips the usual flushing of streams and the static destructors, so output still buffered
  // would be lost without these calls.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace nyra::shell
