/*
 * Builds the access tables the shell checks page calls against, from data generated at build time.
 * generated_access_tables copies each manifest into owned strings, then gives every allowed
 * command key one grant that lists all configured windows. Each window pattern passes
 * valid_label_pattern first, so one with an open bracket raises a fault instead of entering the
 * tables.
 */
#include "src/context/access_control.h"

#include "base/core/fault.h"
#include "src/context/internal/generated_data.h"

namespace nyra {

bool valid_label_pattern(std::string_view pattern) {
  // The label matcher reads an unclosed bracket as a literal; a pattern meant as a set must close it.
  int depth = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A backslash hides the next character, so a\[b never opens a set; without the skip it would
    // end at depth 1 and be refused.
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '[') {
      ++depth;
    } else if (pattern[i] == ']' && depth > 0) {
      --depth;
    }
  }
  return depth == 0;
}

namespace {

std::vector<std::string> strings(std::span<const std::string_view> views) {
  return {views.begin(), views.end()};
}

}  // namespace

AccessControlTables generated_access_tables() {
  const auto& data = context::internal::generated_access();
  AccessControlTables tables;
  for (const auto& manifest_data : data.manifests) {
    PermissionManifest manifest;
    manifest.default_set = PermissionSet{"default", "", strings(manifest_data.default_members)};
    for (const auto& permission : manifest_data.permissions) {
      PermissionEntry entry;
      entry.identifier = std::string(permission.identifier);
      entry.allow = strings(permission.allow);
      entry.deny = strings(permission.deny);
      // The optional is set even when there are no URLs, because an empty scope is not the same as
      // no scope.
      if (permission.has_scope) {
        entry.scope_allow.emplace();
        for (const auto url : permission.allow_urls) {
          entry.scope_allow->push_back({{"url", std::string(url)}});
        }
      }
      // emplace leaves an existing key untouched, so the flag catches a duplicate identifier in
      // the generated data.
      const bool inserted = manifest.permissions.emplace(entry.identifier, entry).second;
      NYRA_ASSERT(inserted);
    }
    const bool inserted =
        tables.manifests.emplace(std::string(manifest_data.key), std::move(manifest)).second;
    NYRA_ASSERT(inserted);
  }
  for (const auto key : data.allowed_keys) {
    shell::CommandGrant grant;
    for (const auto window : data.windows) {
      if (!valid_label_pattern(window))
        raise_fault("invalid window pattern " + std::string(window));
      grant.windows.emplace_back(window);
    }
    const bool inserted =
        tables.resolved.allowed
            .emplace(std::string(key), std::vector<shell::CommandGrant>{std::move(grant)})
            .second;
    NYRA_ASSERT(inserted);
  }
  return tables;
}

}  // namespace nyra
