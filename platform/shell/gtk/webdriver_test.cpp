// WebKitWebDriver drives the real window of the shell's probe program, and what the page keeps in
// local storage is still there when the program starts again.
#include <gtest/gtest.h>

#include <string>

#include "platform/shell/gtk/testing/webdriver_client.h"

namespace {

using nyra::shell::testing::Json;
using nyra::shell::testing::WebDriver;
using nyra::shell::testing::WebSession;

TEST(WebDriverTest, DrivesTheWindowAndLocalStorageSurvivesARestart) {
  WebDriver driver;
  ASSERT_TRUE(driver.ready(std::chrono::milliseconds(30000)));
  const Json probe = {{"binary", NYRA_GTK_PROBE}, {"args", Json::array({"--automation"})}};

  WebSession first(driver, driver.open_session(probe));
  ASSERT_FALSE(first.id().empty());
  EXPECT_EQ(first.get("url"), "app://localhost/index.html");
  EXPECT_EQ(first.get("title"), "Nyra NC shell probe");
  EXPECT_EQ(first.script("localStorage.setItem('nyra-nc.probe', 'kept'); "
                         "return document.getElementById('out').textContent;"),
            "ready");
  // The web view exposes the channel to the page and nothing of the inspector.
  EXPECT_EQ(first.script("return window.__nyraShell.transport;"), "webkit");
  driver.send("DELETE", "/session/" + first.id());

  WebSession second(driver, driver.open_session(probe));
  ASSERT_FALSE(second.id().empty());
  EXPECT_EQ(second.script("return localStorage.getItem('nyra-nc.probe');"), "kept");
  driver.send("DELETE", "/session/" + second.id());
}

}  // namespace
