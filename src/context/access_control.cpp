#include "src/context/access_control.h"

#include <fnmatch.h>

#include "src/context/internal/generated_data.h"
#include "base/core/fault.h"

namespace nyra {

Result<LabelPattern> LabelPattern::compile(std::string_view pattern) {
  // fnmatch treats an unclosed bracket as a literal; a pattern meant as a set must close it.
  int depth = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '[') {
      ++depth;
    } else if (pattern[i] == ']' && depth > 0) {
      --depth;
    }
  }
  if (depth != 0) return fail("Invalid label pattern: " + std::string(pattern));
  return LabelPattern(std::string(pattern));
}

bool LabelPattern::matches(std::string_view label) const {
  return fnmatch(text_.c_str(), std::string(label).c_str(), 0) == 0;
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
      if (permission.has_scope) {
        entry.scope_allow.emplace();
        for (const auto url : permission.allow_urls) {
          entry.scope_allow->push_back({{"url", std::string(url)}});
        }
      }
      const bool inserted = manifest.permissions.emplace(entry.identifier, entry).second;
      NYRA_ASSERT(inserted);
    }
    const bool inserted =
        tables.manifests.emplace(std::string(manifest_data.key), std::move(manifest)).second;
    NYRA_ASSERT(inserted);
  }
  for (const auto key : data.allowed_keys) {
    CommandGrant grant;
    for (const auto window : data.windows) {
      auto pattern = LabelPattern::compile(window);
      if (!pattern) raise_fault(pattern.error().message);
      grant.windows.push_back(std::move(*pattern));
    }
    const bool inserted =
        tables.allowed.emplace(std::string(key), std::vector<CommandGrant>{std::move(grant)})
            .second;
    NYRA_ASSERT(inserted);
  }
  return tables;
}

}  // namespace nyra
