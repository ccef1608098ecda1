/*
 * Pins down the generated access tables, both by their exact contents and by the decisions the
 * shell reaches with them. The tests share one read-only set from tables(), so their order does
 * not matter. Two tests look at the resolved command keys and one at the manifests; another hands
 * the same resolved tables to shell::check_call for three callers. The last exercises
 * valid_label_pattern alone.
 */
#include "src/context/access_control.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nyra {
namespace {

// The static is built on first use, so the work runs inside whichever test asks first, not before
// main.
const AccessControlTables& tables() {
  static const AccessControlTables built = generated_access_tables();
  return built;
}

// The 101 keys are the sum of the groups below: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 37. Adding or
// dropping one command changes both the total and its group.
TEST(AccessTables, AllowedKeysEachHoldOneLocalGrantForMain) {
  const auto& allowed = tables().resolved.allowed;
  ASSERT_EQ(allowed.size(), 101u);
  std::map<std::string, int> by_group;
  std::string previous;
  for (const auto& [key, grants] : allowed) {
    EXPECT_LT(previous, key);  // byte order
    previous = key;
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // Takes the text between the prefix and the bar: in plugin:app|version the bar is at index 10,
    // so three characters from index 7 give app.
    ++by_group[key.substr(7, key.find('|') - 7)];
    // Ends the test on a wrong count, because grants[0] is read next.
    ASSERT_EQ(grants.size(), 1u) << key;
    const shell::CommandGrant& grant = grants[0];
    EXPECT_TRUE(grant.local);
    EXPECT_EQ(grant.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grant.webviews.empty());
    EXPECT_TRUE(grant.remote_urls.empty());
    EXPECT_FALSE(grant.scope.has_value());
  }
  const std::map<std::string, int> expected{{"app", 8},   {"event", 4},   {"image", 5},
                                            {"menu", 22}, {"path", 8},    {"resources", 1},
                                            {"tray", 12}, {"webview", 4}, {"window", 37}};
  EXPECT_EQ(by_group, expected);
  EXPECT_TRUE(tables().resolved.denied.empty());
  EXPECT_TRUE(tables().command_scopes.empty());
  EXPECT_TRUE(tables().global_scopes.empty());
  EXPECT_FALSE(tables().resolved.check_application_commands);

  // The shell's version query sits between these two keys.
  auto it = allowed.find("plugin:app|supports_multiple_windows");
  ASSERT_NE(it, allowed.end());
  ++it;
  ++it;
  EXPECT_EQ(it->first, "plugin:app|version");
}

// The keys in the second list must be missing. A manifest alone grants nothing: opener and updater
// both have one, yet their commands are not in the resolved table. get_bridge_status is missing
// because application commands are not listed; the shell check below still lets local content call
// it.
TEST(AccessTables, GrantsWhatThePageUsesAndNothingElse) {
  const auto& allowed = tables().resolved.allowed;
  for (const char* key :
       {"plugin:window|set_title", "plugin:window|minimize", "plugin:window|toggle_maximize",
        "plugin:window|close", "plugin:event|listen", "plugin:event|unlisten",
        "plugin:window|internal_toggle_maximize", "plugin:window|start_dragging",
        "plugin:window|hide", "plugin:window|is_maximized", "plugin:window|current_monitor",
        "plugin:window|set_min_size", "plugin:window|set_size", "plugin:window|center"}) {
    EXPECT_TRUE(allowed.contains(key)) << key;
  }
  for (const char* key :
       {"plugin:window|maximize", "plugin:window|show", "plugin:window|set_skip_taskbar",
        "plugin:window|set_focus", "plugin:window|create", "plugin:opener|open_url",
        "plugin:updater|check", "plugin:app|default_window_icon", "plugin:webview|print",
        "get_bridge_status"}) {
    EXPECT_FALSE(allowed.contains(key)) << key;
  }
}

// Each command brings an allow- and a deny- permission, so core:app has 15 commands and 30
// permissions. opener has 3 commands but 7 permissions, the seventh being allow-default-urls,
// which carries only a URL scope.
TEST(AccessTables, ManifestsHoldTheShellsAndPluginsPermissions) {
  struct Row {
    const char* key;
    std::size_t commands;
    std::size_t permissions;
    std::size_t defaults;
  };
  const Row rows[] = {
      {"core", 0, 0, 9},           {"core:app", 15, 30, 8},
      {"core:event", 4, 8, 4},     {"core:image", 5, 10, 5},
      {"core:menu", 22, 44, 22},   {"core:path", 8, 16, 8},
      {"core:resources", 1, 2, 1}, {"core:tray", 12, 24, 12},
      {"core:webview", 18, 36, 4}, {"core:window", 78, 156, 28},
      {"opener", 3, 7, 3},         {"updater", 4, 8, 4},
  };
  const auto& manifests = tables().manifests;
  // Equal sizes, plus a successful lookup of every distinct row, prove that no manifest exists
  // beyond those listed.
  ASSERT_EQ(manifests.size(), std::size(rows));
  std::size_t all_permissions = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    const auto found = manifests.find(row.key);
    ASSERT_NE(found, manifests.end());
    const PermissionManifest& manifest = found->second;
    ASSERT_TRUE(manifest.default_set.has_value());
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->description, "");
    EXPECT_EQ(manifest.default_set->members.size(), row.defaults);
    EXPECT_FALSE(manifest.global_scope_schema.has_value());
    EXPECT_TRUE(manifest.sets.empty());
    EXPECT_EQ(manifest.permissions.size(), row.permissions);
    std::size_t commands = 0;
    for (const auto& [id, entry] : manifest.permissions) {
      EXPECT_EQ(id, entry.identifier);
      EXPECT_FALSE(entry.description.has_value());
      // allow-default-urls has the prefix but an empty allow list, so it is not counted as a
      // command.
      if (id.starts_with("allow-") && entry.allow.size() == 1) {
        ++commands;
        std::string name = entry.allow[0];
        // Identifiers use hyphens where commands use underscores: set_title must appear as both
        // allow-set-title and deny-set-title.
        std::replace(name.begin(), name.end(), '_', '-');
        EXPECT_EQ(id, "allow-" + name);
        EXPECT_TRUE(manifest.permissions.contains("deny-" + name));
      }
    }
    EXPECT_EQ(commands, row.commands);
    all_permissions += manifest.permissions.size();
  }
  EXPECT_EQ(all_permissions, 341u);

  const auto& core = manifests.at("core").default_set->members;
  const std::vector<std::string> core_order{
      "core:path:default",      "core:event:default", "core:window:default",
      "core:webview:default",   "core:app:default",   "core:image:default",
      "core:resources:default", "core:menu:default",  "core:tray:default"};
  // Vectors compare by position, so the order of the members is fixed as well as their presence.
  EXPECT_EQ(core, core_order);
  const auto& urls = manifests.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allow.empty());
  ASSERT_TRUE(urls.scope_allow.has_value());
  const std::vector<ScopeValue> expected_urls{
      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  EXPECT_EQ(*urls.scope_allow, expected_urls);
  const std::vector<std::string> updater_defaults{"allow-check", "allow-download", "allow-install",
                                                  "allow-download-and-install"};
  EXPECT_EQ(manifests.at("updater").default_set->members, updater_defaults);
}

// The page's calls as the shell's check decides them with these tables.
TEST(AccessTables, ShellCheckDecidesThePagesCalls) {
  // The grants are local and name the window main, so other is refused for its label and remote
  // for its origin, although it too is labelled main. Application commands pass for main and are
  // refused for remote.
  const shell::Caller main{"main", "main", shell::Origin::local_content()};
  const shell::Caller other{"other", "other", shell::Origin::local_content()};
  const shell::Caller remote{"main", "main", shell::Origin::remote("https://example.org/")};
  struct Case {
    const char* name;
    const shell::Caller* caller;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|set_title", &main, true},
      {"plugin:window|minimize", &main, true},
      {"plugin:window|toggle_maximize", &main, true},
      {"plugin:window|close", &main, true},
      {"plugin:event|listen", &main, true},
      {"plugin:window|internal_toggle_maximize", &main, true},
      {"plugin:window|hide", &main, true},
      {"plugin:window|maximize", &main, false},
      {"plugin:window|show", &main, false},
      {"plugin:window|set_skip_taskbar", &main, false},
      {"plugin:opener|open_url", &main, false},
      {"plugin:updater|check", &main, false},
      {"get_bridge_status", &main, true},
      {"open_sound_settings", &main, true},
      {"plugin:window|set_title", &other, false},
      {"plugin:event|listen", &remote, false},
      {"get_bridge_status", &remote, false},
  };
  for (const Case& c : cases) {
    const auto decision = shell::check_call(tables().resolved, c.name, *c.caller);
    EXPECT_EQ(decision.has_value(), c.allowed) << c.name << " from " << c.caller->window;
    // The error is read only when there is one; a call wrongly allowed has already failed the
    // check above.
    if (!c.allowed && !decision) {
      EXPECT_EQ(decision.error().message, std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
}

TEST(AccessTables, LabelPatternsMustCloseTheirBrackets) {
  EXPECT_TRUE(valid_label_pattern("main"));
  EXPECT_TRUE(valid_label_pattern("win-[0-9]*"));
  EXPECT_TRUE(valid_label_pattern("a\\[b"));
  EXPECT_FALSE(valid_label_pattern("[ab"));
}

}  // namespace
}  // namespace nyra
