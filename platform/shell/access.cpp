#include "platform/shell/access.h"

#include <fnmatch.h>

namespace nyra::shell {

CommandName parse_command_name(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return {};
  name.remove_prefix(kPrefix.size());
  const auto bar = name.find('|');
  if (bar == std::string_view::npos) return {true, std::string(name), {}};
  return {true, std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // fnmatch needs terminated strings; labels and patterns are short.
  return ::fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

namespace {

bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
  for (const auto& pattern : patterns) {
    if (glob_match(pattern, text)) return true;
  }
  return false;
}

bool grant_matches(const CommandGrant& grant, const Caller& caller) {
  const bool origin = caller.origin.local
                          ? grant.local
                          : !grant.local && any_match(grant.remote_urls, caller.origin.url);
  return origin &&
         (any_match(grant.webviews, caller.webview) || any_match(grant.windows, caller.window));
}

}  // namespace

Result<std::vector<CommandGrant>> check_call(const AccessTables& tables, std::string_view name,
                                             const Caller& caller) {
  const std::string key(name);
  std::vector<CommandGrant> kept;
  if (!tables.denied.contains(key)) {
    if (const auto allowed = tables.allowed.find(key); allowed != tables.allowed.end()) {
      for (const auto& grant : allowed->second) {
        if (grant_matches(grant, caller)) kept.push_back(grant);
      }
    }
  }
  const bool application = !parse_command_name(name).plugin;
  if (application && caller.origin.local && !tables.check_application_commands) return kept;
  if (kept.empty()) return fail("Command " + key + " not allowed by ACL");
  return kept;
}

}  // namespace nyra::shell
