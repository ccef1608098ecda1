// WebKitWebDriver drives the real window of the shell's probe program, and what the page keeps in
// local storage is still there when the program starts again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "testing/eventually.h"

extern char** environ;

namespace {

using Json = nlohmann::json;
using nyra::testing::eventually;

class Driver {
 public:
  explicit Driver(int port) : port_(port) {
    const std::string arg = "--port=" + std::to_string(port);
    char* args[] = {const_cast<char*>("WebKitWebDriver"), const_cast<char*>(arg.c_str()),
                    const_cast<char*>("--host=127.0.0.1"), nullptr};
    started_ = ::posix_spawnp(&pid_, "WebKitWebDriver", nullptr, nullptr, args, environ) == 0;
  }
  ~Driver() {
    if (started_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return started_; }

  Json send(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(std::chrono::seconds(2));
    client.set_read_timeout(std::chrono::seconds(60));
    auto result = method == "POST"     ? client.Post(path, body.dump(), "application/json")
                  : method == "DELETE" ? client.Delete(path)
                                       : client.Get(path);
    if (!result) return Json();
    return Json::parse(result->body, nullptr, false);
  }

  // A session on the probe program; its id, or empty.
  std::string open_session() {
    const Json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions",
             {{"binary", NYRA_GTK_PROBE}, {"args", Json::array({"--automation"})}}}}}}}};
    const Json reply = send("POST", "/session", capabilities);
    return reply.contains("value") && reply["value"].contains("sessionId")
               ? reply["value"]["sessionId"].get<std::string>()
               : std::string();
  }

  Json script(const std::string& session, const std::string& code) {
    return send("POST", "/session/" + session + "/execute/sync",
                {{"script", code}, {"args", Json::array()}})["value"];
  }

 private:
  int port_;
  pid_t pid_ = 0;
  bool started_ = false;
};

// A port nobody listens on right now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

TEST(WebDriverTest, DrivesTheWindowAndLocalStorageSurvivesARestart) {
  Driver driver(free_port());
  ASSERT_TRUE(driver.started());
  ASSERT_TRUE(eventually([&] { return driver.send("GET", "/status").contains("value"); },
                         std::chrono::milliseconds(30000)));

  const std::string first = driver.open_session();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(driver.send("GET", "/session/" + first + "/url")["value"],
            "app://localhost/index.html");
  EXPECT_EQ(driver.send("GET", "/session/" + first + "/title")["value"], "Nyra NC shell probe");
  EXPECT_EQ(driver.script(first,
                          "localStorage.setItem('nyra-nc.probe', 'kept'); "
                          "return document.getElementById('out').textContent;"),
            "ready");
  // The web view exposes the channel to the page and nothing of the inspector.
  EXPECT_EQ(driver.script(first, "return window.__nyraShell.transport;"), "webkit");
  driver.send("DELETE", "/session/" + first);

  const std::string second = driver.open_session();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(driver.script(second, "return localStorage.getItem('nyra-nc.probe');"), "kept");
  driver.send("DELETE", "/session/" + second);
}

}  // namespace
