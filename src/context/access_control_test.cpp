#include "src/context/access_control.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace nyra {
namespace {

const AccessControlTables& tables() {
  static const AccessControlTables built = generated_access_tables();
  return built;
}

TEST(AccessTables, AllowedKeysEachHoldOneLocalGrantForMain) {
  const auto& allowed = tables().allowed;
  ASSERT_EQ(allowed.size(), 101u);
  std::map<std::string, int> by_group;
  std::string previous;
  for (const auto& [key, grants] : allowed) {
    EXPECT_LT(previous, key);  // byte order
    previous = key;
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    ++by_group[key.substr(7, key.find('|') - 7)];
    ASSERT_EQ(grants.size(), 1u) << key;
    const CommandGrant& grant = grants[0];
    EXPECT_EQ(grant.origin, ContentOrigin::kLocal);
    ASSERT_EQ(grant.windows.size(), 1u);
    EXPECT_EQ(grant.windows[0].text(), "main");
    EXPECT_TRUE(grant.webviews.empty());
    EXPECT_FALSE(grant.scope_id.has_value());
  }
  const std::map<std::string, int> expected{{"app", 8},   {"event", 4},   {"image", 5},
                                            {"menu", 22}, {"path", 8},    {"resources", 1},
                                            {"tray", 12}, {"webview", 4}, {"window", 37}};
  EXPECT_EQ(by_group, expected);
  EXPECT_TRUE(tables().denied.empty());
  EXPECT_TRUE(tables().command_scopes.empty());
  EXPECT_TRUE(tables().global_scopes.empty());
  EXPECT_FALSE(tables().check_app_commands);

  // The shell's version query sits between these two keys.
  auto it = allowed.find("plugin:app|supports_multiple_windows");
  ASSERT_NE(it, allowed.end());
  ++it;
  ++it;
  EXPECT_EQ(it->first, "plugin:app|version");
}

TEST(AccessTables, GrantsWhatThePageUsesAndNothingElse) {
  const auto& allowed = tables().allowed;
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
      if (id.starts_with("allow-") && entry.allow.size() == 1) {
        ++commands;
        std::string name = entry.allow[0];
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

TEST(LabelPattern, MatchesLabelsAsFileNameWildcards) {
  const auto main = LabelPattern::compile("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(main->matches("main"));
  EXPECT_FALSE(main->matches("main2"));
  EXPECT_FALSE(main->matches("Main"));
  EXPECT_TRUE(LabelPattern::compile("win-*")->matches("win-3"));
  EXPECT_FALSE(LabelPattern::compile("[ab").has_value());
}

}  // namespace
}  // namespace nyra
