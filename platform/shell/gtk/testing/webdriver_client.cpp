#include "platform/shell/gtk/testing/webdriver_client.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <vector>

#include "testing/eventually.h"

extern char** environ;

namespace nyra::shell::testing {
namespace {

// The key WebDriver names an element reference by.
constexpr char kElementKey[] = "element-6066-11e4-a52e-4f735466cecf";

// The "value" of an answer; null when the answer has none.
Json value_of(const Json& reply) {
  return reply.is_object() && reply.contains("value") ? reply["value"] : Json();
}

}  // namespace

int free_port() {
  // The kernel hands out ports for bind(0) and for every outgoing connection's own end from its
  // ephemeral range, so a port it gave us can be another connection's by the time the program
  // binds it. Below that range only listeners that chose a port take one: a random pick there
  // rarely meets another test's.
  int first_ephemeral = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
    range >> first_ephemeral;
  }
  constexpr int kLowest = 10000;
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> port_in(kLowest, std::max(kLowest, first_ephemeral - 1));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = port_in(pick);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (bound) return port;
  }
  return 0;
}

WebDriver::WebDriver(const std::string& target) : port_(free_port()) {
  std::vector<std::string> words = {"WebKitWebDriver", "--port=" + std::to_string(port_),
                                    "--host=127.0.0.1"};
  if (!target.empty()) words.push_back("--target=" + target);
  std::vector<char*> args;
  for (auto& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  started_ = ::posix_spawnp(&pid_, "WebKitWebDriver", nullptr, nullptr, args.data(), environ) == 0;
}

WebDriver::~WebDriver() {
  if (started_) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool WebDriver::ready(std::chrono::milliseconds limit) {
  // A driver that could not bind its port ends at once: no need to wait the limit out for it.
  bool answered = false;
  nyra::testing::eventually(
      [&] {
        answered = started_ && value_of(send("GET", "/status")).is_object();
        if (!answered && started_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) started_ = false;
        return answered || !started_;
      },
      limit);
  return answered;
}

Json WebDriver::send(const std::string& method, const std::string& path, const Json& body) {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(std::chrono::seconds(2));
  client.set_read_timeout(std::chrono::seconds(60));
  auto result = method == "POST"     ? client.Post(path, body.dump(), "application/json")
                : method == "DELETE" ? client.Delete(path)
                                     : client.Get(path);
  if (!result) return Json();
  return Json::parse(result->body, nullptr, false);
}

std::string WebDriver::open_session(const Json& browser_options) {
  const Json capabilities = {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", browser_options}}}}}};
  const Json value = value_of(send("POST", "/session", capabilities));
  return value.is_object() && value.contains("sessionId") ? value["sessionId"].get<std::string>()
                                                          : std::string();
}

Json WebSession::script(const std::string& code, const Json& args) {
  return value_of(
      driver_.send("POST", prefix() + "/execute/sync", {{"script", code}, {"args", args}}));
}

Json WebSession::script_async(const std::string& code, const Json& args) {
  return value_of(
      driver_.send("POST", prefix() + "/execute/async", {{"script", code}, {"args", args}}));
}

Json WebSession::get(const std::string& what) {
  return value_of(driver_.send("GET", prefix() + "/" + what));
}

std::string WebSession::find(const std::string& css) {
  const Json value = value_of(
      driver_.send("POST", prefix() + "/element", {{"using", "css selector"}, {"value", css}}));
  return value.is_object() && value.contains(kElementKey) ? value[kElementKey].get<std::string>()
                                                          : std::string();
}

std::string WebSession::click(const std::string& css) {
  const std::string element = find(css);
  if (element.empty()) return "no element " + css;
  const Json reply = driver_.send("POST", prefix() + "/element/" + element + "/click");
  return reply.is_object() && reply.contains("value") && reply["value"].is_null() ? ""
                                                                                  : reply.dump();
}

}  // namespace nyra::shell::testing
