#include "platform/shell/http/http_shell.h"

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/core/named_thread.h"
#include "platform/shell/internal/system_random.h"

namespace nyra::shell::http {
namespace {

constexpr std::size_t kBacklogLimit = 100000;  // frames kept while no page listens
constexpr auto kStreamPoll = std::chrono::milliseconds(500);
// How long the end of the process waits for replies given but not yet written to their clients.
constexpr auto kReplyDrain = std::chrono::milliseconds(2000);

// One open event stream.
struct Subscriber {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> frames;
  bool closed = false;
};

// The reply of one call, waited for by the request's thread. Destroyed unanswered (a dropped
// message, a loop that ended), it answers "nothing".
class Pending {
 public:
  std::future<std::optional<std::string>> future() { return promise_.get_future(); }
  // Answers the request; `before` runs first, and only while the request still waits.
  void set(std::string frame, const std::function<void()>& before = {}) {
    if (done_.exchange(true)) return;
    if (before) before();
    promise_.set_value(std::move(frame));
  }
  // The request stopped waiting: a later answer is dropped.
  void abandon() {
    if (!done_.exchange(true)) promise_.set_value(std::nullopt);
  }
  ~Pending() {
    if (!done_.exchange(true)) promise_.set_value(std::nullopt);
  }

 private:
  std::promise<std::optional<std::string>> promise_;
  std::atomic<bool> done_{false};
};

bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return diff == 0;
}

// The port kept in `file`, if it names one.
std::optional<int> remembered_port(const std::filesystem::path& file) {
  if (file.empty()) return std::nullopt;
  std::ifstream in(file);
  int port = 0;
  if (!(in >> port) || port <= 0 || port > 65535) return std::nullopt;
  return port;
}

// Keeps `port` in `file`, replaced whole so a reader never sees half of it. A failure only costs
// the next start its origin.
void remember_port(const std::filesystem::path& file, int port) {
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  const auto part = std::filesystem::path(file) += ".new";
  {
    std::ofstream out(part, std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) return;
  }
  std::filesystem::rename(part, file, ignored);
}

// The listening socket's options: reuse of a port whose last connections are still closing, but
// never a second listener on a port that one holds (httplib's default would allow that). Windows
// reuses a closing port by itself, and there SO_REUSEADDR would let a second listener take the
// port over: the port is held exclusively instead.
void listening_socket_options(socket_t sock) {
  int yes = 1;
#ifdef _WIN32
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
#else
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
}

}  // namespace

std::string random_token() {
  unsigned char bytes[16];
  internal::system_random(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token += kHex[byte >> 4];
    token += kHex[byte & 0xF];
  }
  return token;
}

struct HttpShell::Server {
  httplib::Server http;
  NamedThread thread;
  std::atomic<bool> stopping{false};
  std::mutex subscribers_mutex;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  std::deque<std::string> backlog;
  // Requests whose reply is given and not yet written out.
  std::mutex unwritten_mutex;
  std::condition_variable unwritten_gone;
  std::set<const httplib::Request*> unwritten;

  void reply_given(const httplib::Request* request) {
    std::lock_guard lock(unwritten_mutex);
    unwritten.insert(request);
  }
  void reply_written(const httplib::Request* request) {
    std::lock_guard lock(unwritten_mutex);
    if (unwritten.erase(request) != 0 && unwritten.empty()) unwritten_gone.notify_all();
  }
  void wait_for_replies() {
    std::unique_lock lock(unwritten_mutex);
    unwritten_gone.wait_for(lock, kReplyDrain, [this] { return unwritten.empty(); });
  }

  // Refuses new requests and ends the event streams; the process may end right after.
  void close() {
    if (stopping.exchange(true)) return;
    {
      std::lock_guard lock(subscribers_mutex);
      for (auto& subscriber : subscribers) {
        std::lock_guard sub_lock(subscriber->mutex);
        subscriber->closed = true;
        subscriber->wake.notify_all();
      }
    }
    http.stop();
  }

  // Also waits for the server's threads (connections kept alive end within their time-out).
  void stop() {
    close();
    // A stop that comes before the listener runs is not seen by it: repeat until it has ended.
    while (thread.joinable() && !thread.is_finished()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      http.stop();
    }
    if (thread.joinable()) thread.join();
  }
};

HttpShell::HttpShell(HttpOptions options, std::unique_ptr<PathResolver> paths)
    : ModelShell(std::move(paths)), options_(std::move(options)) {
  if (options_.token.empty()) options_.token = random_token();
  // The tray is reached through the control route only: without it nothing shows the icon.
  set_tray_host(static_cast<bool>(options_.control));
}

HttpShell::~HttpShell() {
  if (server_) server_->stop();
}

std::string HttpShell::address() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + options_.token;
}

Result<void> HttpShell::build(Builder builder, Context app_context) {
  server_ = std::make_unique<Server>();
  auto& http = server_->http;
  http.set_tcp_nodelay(true);
  http.set_payload_max_length(options_.max_body);
  http.set_socket_options(listening_socket_options);
  // Called once a response is out.
  http.set_logger(
      [server = server_.get()](const httplib::Request& request, const httplib::Response&) {
        server->reply_written(&request);
      });
  const int remembered = options_.port == 0 ? remembered_port(options_.port_file).value_or(0) : 0;
  if (options_.port != 0) {
    port_ = http.bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
  } else if (remembered != 0 && http.bind_to_port("127.0.0.1", remembered)) {
    port_ = remembered;
  } else {
    port_ = http.bind_to_any_port("127.0.0.1");
  }
  if (port_ <= 0) return fail("Cannot listen on 127.0.0.1");

  const std::string host = "127.0.0.1:" + std::to_string(port_);
  const std::string origin = "http://" + host;
  // 403 for a foreign Host or Origin, 401 for a wrong token; 0 lets the request through.
  auto refusal = [this, host, origin](const httplib::Request& request,
                                      std::optional<std::string_view> token) {
    if (request.get_header_value("Host") != host) return 403;
    if (request.has_header("Origin") && request.get_header_value("Origin") != origin) return 403;
    if (token && !same_secret(*token, options_.token)) return 401;
    return 0;
  };
  auto on_main = [this](std::function<void(std::shared_ptr<Pending>)> work,
                        httplib::Response& response) {
    auto pending = std::make_shared<Pending>();
    auto future = pending->future();
    // Only the main thread's work holds it: dropped unanswered, it answers "nothing".
    std::weak_ptr<Pending> waiting = pending;
    const bool posted =
        loop_.post([work = std::move(work), pending = std::move(pending)] { work(pending); });
    if (!posted) {
      response.status = 503;
      return;
    }
    bool abandoned = false;
    while (!abandoned && future.wait_for(kStreamPoll) == std::future_status::timeout) {
      if (server_->stopping) {
        if (auto still = waiting.lock()) still->abandon();  // unless the answer came just now
        abandoned = true;
      }
    }
    if (auto frame = future.get()) {
      response.set_content(std::move(*frame), "application/json");
    } else if (abandoned) {
      response.status = 503;
    } else {
      response.status = 400;
      response.set_content(R"({"error":"Bad call"})", "application/json");
    }
  };

  http.Post("/ipc",
            [this, refusal, on_main](const httplib::Request& request, httplib::Response& response) {
              if (int status = refusal(request, request.get_header_value("X-Nyra-Token"))) {
                response.status = status;
                return;
              }
              on_main(
                  [this, body = request.body, key = &request](std::shared_ptr<Pending> pending) {
                    handle_message(Caller{}, body, [this, pending, key](std::string frame) {
                      pending->set(std::move(frame), [&] { server_->reply_given(key); });
                    });
                  },
                  response);
            });

  if (options_.control) {
    http.Post("/control", [this, refusal, on_main](const httplib::Request& request,
                                                   httplib::Response& response) {
      if (int status = refusal(request, request.get_header_value("X-Nyra-Token"))) {
        response.status = status;
        return;
      }
      Json body = Json::parse(request.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        response.status = 400;
        response.set_content(R"({"error":"A control request is one JSON object"})",
                             "application/json");
        return;
      }
      on_main(
          [this, body = std::move(body)](std::shared_ptr<Pending> pending) {
            auto result = options_.control(*this, body);
            pending->set(result ? Json({{"ok", true}, {"result", *result}}).dump()
                                : Json({{"ok", false}, {"error", result.error().message}}).dump());
          },
          response);
    });
  }

  http.Get("/events",
           [this, refusal, on_main](const httplib::Request& request, httplib::Response& response) {
             if (int status = refusal(request, request.get_param_value("token"))) {
               response.status = status;
               return;
             }
             auto subscriber = std::make_shared<Subscriber>();
             {
               std::lock_guard lock(server_->subscribers_mutex);
               subscriber->frames.swap(server_->backlog);
               server_->subscribers.push_back(subscriber);
             }
             response.set_header("Cache-Control", "no-store");
             response.set_chunked_content_provider(
                 "text/event-stream",
                 [subscriber](std::size_t, httplib::DataSink& sink) {
                   std::deque<std::string> frames;
                   {
                     std::unique_lock lock(subscriber->mutex);
                     subscriber->wake.wait_for(lock, kStreamPoll, [&] {
                       return !subscriber->frames.empty() || subscriber->closed;
                     });
                     if (subscriber->closed) return false;
                     frames.swap(subscriber->frames);
                   }
                   if (frames.empty()) {
                     // A comment line: finds a page that went away.
                     static constexpr std::string_view kKeepAlive = ":\n\n";
                     return sink.write(kKeepAlive.data(), kKeepAlive.size());
                   }
                   std::string text;
                   for (const auto& frame : frames) {
                     text += "data: ";
                     text += frame;
                     text += "\n\n";
                   }
                   return sink.write(text.data(), text.size());
                 },
                 [this, subscriber](bool) {
                   std::lock_guard lock(server_->subscribers_mutex);
                   std::erase(server_->subscribers, subscriber);
                 });
           });

  http.Get("/(.*)",
           [this, refusal, on_main](const httplib::Request& request, httplib::Response& response) {
             if (int status = refusal(request, std::nullopt)) {
               response.status = status;
               return;
             }
             const auto& assets = AppCore::context().assets;
             auto asset = assets ? find_asset(*assets, request.path) : std::nullopt;
             if (!asset) {
               response.status = 404;
               return;
             }
             response.set_header("Cache-Control", "no-store");
             response.set_content(std::move(asset->bytes), asset->mime_type);
           });

  // Requests are served once the context is in place.
  if (auto built = ModelShell::build(std::move(builder), std::move(app_context)); !built)
    return built;
  auto thread =
      NamedThread::spawn("nyra-http-shell", [this] { server_->http.listen_after_bind(); });
  if (!thread) return std::unexpected(thread.error());
  server_->thread = std::move(*thread);
  if (!options_.port_file.empty() && remembered != port_) remember_port(options_.port_file, port_);
  return {};
}

void HttpShell::exit_now(int status) {
  clean_up();
  finish_process(status);
}

void HttpShell::deliver(std::string_view window, std::string frame) {
  // The browser page is window "main"; frames for any other window have no page to go to.
  if (window != "main" || !server_) return;
  std::lock_guard lock(server_->subscribers_mutex);
  if (server_->subscribers.empty()) {
    if (server_->backlog.size() < kBacklogLimit) server_->backlog.push_back(std::move(frame));
    return;
  }
  for (auto& subscriber : server_->subscribers) {
    std::lock_guard sub_lock(subscriber->mutex);
    subscriber->frames.push_back(frame);
    subscriber->wake.notify_one();
  }
}

void HttpShell::clean_up() {
  ModelShell::clean_up();
  if (server_) {
    server_->close();
    server_->wait_for_replies();
  }
}

}  // namespace nyra::shell::http
