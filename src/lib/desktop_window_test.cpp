// The desktop program's window as a user meets it: the page from the embedded files, the title
// bar's buttons, a move from the title, preferences across a restart and the Cyrillic face.
// Each test runs in a session of its own (in_session.sh) with the real program.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "src/lib/testing/desktop_program.h"
#include "testing/eventually.h"

namespace nyra::testing {
namespace {

namespace fs = std::filesystem;

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  for (const unsigned char byte : digest) {
    constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// The page's address of every file of the web build, with the file's SHA-256.
std::map<std::string, std::string> dist_files() {
  std::map<std::string, std::string> files;
  const fs::path root = NYRA_DIST_DIR;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files["/" + fs::relative(entry.path(), root).generic_string()] = sha256_hex(bytes.str());
  }
  return files;
}

// What the page fetches from its own origin: address → SHA-256 of the body, or the failure.
constexpr char kFetchDigests[] = R"js(
const done = arguments[arguments.length - 1];
const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, "0")).join("");
Promise.all(arguments[0].map(async (path) => {
  const response = await fetch(path);
  return [path, hex(await crypto.subtle.digest("SHA-256", await response.arrayBuffer()))];
})).then((pairs) => done(Object.fromEntries(pairs)), (error) => done(String(error)));)js";

TEST(DesktopWindowTest, ThePageComesFromTheEmbeddedFiles) {
  DesktopProgram program(NYRA_DESKTOP_PROGRAM);
  ASSERT_TRUE(program.start());
  auto& page = program.page();
  EXPECT_EQ(page.get("url"), "app://localhost/index.html");
  EXPECT_EQ(page.get("title"), "Nyra NC");

  const auto expected = dist_files();
  ASSERT_EQ(expected.size(), 14u);
  Json paths = Json::array();
  for (const auto& [path, digest] : expected) paths.push_back(path);
  const Json fetched = page.script_async(kFetchDigests, Json::array({paths}));
  ASSERT_TRUE(fetched.is_object()) << fetched.dump();
  for (const auto& [path, digest] : expected) {
    EXPECT_EQ(fetched.value(path, ""), digest) << path;
  }
  // The script and style sheet the page runs are the build's own.
  EXPECT_EQ(page.script("return [...document.scripts].filter((s) => s.src).length;"), 1);
  EXPECT_EQ(page.script("return document.styleSheets.length;"), 1);
}

// No desktop panel runs here, so the window has no tray icon to go to (the tray tests close it
// to the tray).
TEST(DesktopWindowTest, TitleBarButtonsMinimiseMaximiseAndClose) {
  DesktopProgram program(NYRA_DESKTOP_PROGRAM);
  ASSERT_TRUE(program.start());
  auto& x = program.x();
  const unsigned long id = program.window();
  auto button = [&](const char* css) { return [&program, css] { return program.click(css); }; };
  struct Step {
    const char* what;
    std::function<bool()> act;
    std::function<bool()> seen;
  } steps[] = {
      {"maximise", button(R"(button[aria-label="Maximize"])"),
       [&] {
         return x.has_state(id, "_NET_WM_STATE_MAXIMIZED_VERT") &&
                x.has_state(id, "_NET_WM_STATE_MAXIMIZED_HORZ") &&
                program.page().find(R"(button[aria-label="Restore window"])") != "";
       }},
      {"restore", button(R"(button[aria-label="Restore window"])"),
       [&] {
         return !x.has_state(id, "_NET_WM_STATE_MAXIMIZED_VERT") &&
                !x.has_state(id, "_NET_WM_STATE_MAXIMIZED_HORZ") &&
                program.page().find(R"(button[aria-label="Maximize"])") != "";
       }},
      {"minimise", button(R"(button[aria-label="Minimize"])"),
       [&] { return x.has_state(id, "_NET_WM_STATE_HIDDEN"); }},
      {"back from the taskbar", [&] { return x.request_activate(id); },
       [&] { return x.is_viewable(id) && !x.has_state(id, "_NET_WM_STATE_HIDDEN"); }},
      // Without a tray icon closing only minimises the window: the program keeps running.
      {"close", button("button.close-window"),
       [&] { return program.window_state() == "minimised" && program.running(); }},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(step.act()) << step.what;
    EXPECT_TRUE(eventually(step.seen, kDesktopLimit)) << step.what;
  }
}

TEST(DesktopWindowTest, TheTitleMovesAndMaximisesTheWindowAndAButtonOnItDoesNot) {
  DesktopProgram program(NYRA_DESKTOP_PROGRAM);
  ASSERT_TRUE(program.start());
  ASSERT_TRUE(program.watch_channel());
  auto& x = program.x();
  const unsigned long id = program.window();
  auto drag_calls = [&] {
    const Json commands = program.commands();
    return std::count(commands.begin(), commands.end(), "plugin:window|start_dragging");
  };

  // A press on a title-bar button and a release on it is a click, and never a move.
  const auto before = x.position(id);
  ASSERT_TRUE(before);
  ASSERT_TRUE(program.click(R"(button[aria-label="Settings"])"));
  ASSERT_TRUE(program.shows(".settings-screen"));
  EXPECT_EQ(drag_calls(), 0);
  EXPECT_EQ(x.position(id), before);

  // A press on the title asks the window manager to move the window, which then follows the
  // pointer until the button goes up.
  const auto title = program.on_screen(".window-title");
  ASSERT_TRUE(title);
  ASSERT_TRUE(x.move_pointer(*title));
  ASSERT_TRUE(x.press(1));
  EXPECT_TRUE(eventually([&] { return drag_calls() == 1; }, kDesktopLimit));
  const DesktopProgram::Point to{title->x + 120, title->y + 80};
  EXPECT_TRUE(eventually(
      [&] {
        x.move_pointer(to);
        const auto now = x.position(id);
        return now && now->x > before->x && now->y > before->y;
      },
      kDesktopLimit));
  ASSERT_TRUE(x.release(1));
  EXPECT_EQ(drag_calls(), 1);

  // A double click on the title's area maximises the window, and another restores it. Each goes
  // to a spot of its own, or the clicks would count on from the previous ones.
  for (const bool maximised : {true, false}) {
    const auto title_now = program.on_screen(".window-title");
    ASSERT_TRUE(title_now);
    ASSERT_TRUE(x.move_pointer({title_now->x + (maximised ? 40 : 80), title_now->y}));
    // The first press asks for a move, which the window does not start once the button is up.
    const auto drags = drag_calls();
    ASSERT_TRUE(x.press(1) && x.release(1));
    EXPECT_TRUE(eventually([&] { return drag_calls() == drags + 1; }, kDesktopLimit));
    ASSERT_TRUE(x.press(1) && x.release(1));
    EXPECT_TRUE(eventually(
        [&] {
          return x.has_state(id, "_NET_WM_STATE_MAXIMIZED_VERT") == maximised &&
                 x.has_state(id, "_NET_WM_STATE_MAXIMIZED_HORZ") == maximised;
        },
        kDesktopLimit))
        << (maximised ? "maximise" : "restore");
  }
}

constexpr char kPressedLanguage[] =
    "return document.querySelector('.setup-language button[aria-pressed=\"true\"]').textContent;";

// Chooses Russian in the setup guide (a fresh profile starts in English); the choice is the
// page's local storage.
void choose_russian(DesktopProgram& program) {
  ASSERT_TRUE(program.shows(".setup-language"));
  ASSERT_EQ(program.page().script(kPressedLanguage), "English");
  ASSERT_EQ(program.page().click(R"(.setup-language button[aria-pressed="false"])"), "");
  ASSERT_TRUE(eventually([&] { return program.page().script(kPressedLanguage) == "Русский"; },
                         kDesktopLimit));
}

TEST(DesktopWindowTest, PreferencesSurviveARestart) {
  {
    DesktopProgram program(NYRA_DESKTOP_PROGRAM);
    ASSERT_TRUE(program.start());
    choose_russian(program);
    // Quitting from the app menu ends the program normally.
    ASSERT_EQ(program.page().click(R"(button[aria-label="App menu"])"), "");
    ASSERT_TRUE(program.shows(".app-menu"));
    ASSERT_TRUE(program.click(R"(.app-menu [role="menuitem"]:last-child)"));
    EXPECT_EQ(program.wait_exit(), 0);
  }
  DesktopProgram again(NYRA_DESKTOP_PROGRAM);
  ASSERT_TRUE(again.start());
  ASSERT_TRUE(again.shows(".setup-language"));
  EXPECT_EQ(again.page().script("return localStorage.getItem('nyra-nc.setup-language');"), "ru");
  EXPECT_EQ(again.page().script(kPressedLanguage), "Русский");
}

TEST(DesktopWindowTest, RussianTextIsDrawnWithTheCyrillicGeistFace) {
  DesktopProgram program(NYRA_DESKTOP_PROGRAM);
  ASSERT_TRUE(program.start());
  choose_russian(program);
  // The face of the Cyrillic block of the text family has been loaded, and the guide's Russian
  // heading asks for that family first.
  EXPECT_TRUE(eventually(
      [&] {
        return program.page().script(R"js(
          return [...document.fonts].some((face) => face.family.replace(/"/g, "") ===
              "Geist Variable" && face.unicodeRange.toUpperCase().includes("U+400-45F") &&
              face.status === "loaded");)js") == true;
      },
      kDesktopLimit))
      << program.page().script(
             "return [...document.fonts].map((f) => [f.family, f.unicodeRange, f.status]);");
  EXPECT_EQ(program.page().script(R"js(
      const heading = document.querySelector(".onboarding-screen h1, .onboarding-screen h2");
      return /[а-я]/i.test(heading.textContent) &&
          getComputedStyle(heading).fontFamily.replace(/"/g, "").startsWith("Geist Variable");)js"),
            true);
}

}  // namespace
}  // namespace nyra::testing
