// The access-control tables: which shell and plugin commands a page may call.
//
// The build resolves the application's capability against the shell's and the plugins' permission
// manifests (config/) into one table of allowed command keys ("plugin:<group>|<command>"), each
// with its grant. The shell checks every call from a page against these tables; the application's
// own commands are not listed and, from local content, not checked.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"
#include "platform/shell/access.h"

namespace nyra {

// A scope value; the only ones that occur are maps with the single key "url".
using ScopeValue = std::map<std::string, std::string>;

struct PermissionEntry {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
  std::optional<std::vector<ScopeValue>> scope_allow;
  std::optional<std::vector<ScopeValue>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::string> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::optional<std::string> global_scope_schema;
  std::map<std::string, PermissionEntry> permissions;
  std::map<std::string, PermissionSet> sets;
};

struct Scope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

// The manifests as published, and the capability resolved into the shell's check tables (allowed
// and denied commands, the application-command flag).
struct AccessControlTables {
  std::map<std::string, PermissionManifest> manifests;
  shell::AccessTables resolved;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;
};

// Whether `pattern` is a usable label pattern (every bracket expression closed).
bool valid_label_pattern(std::string_view pattern);

// The tables generated from config/. A window pattern that is not usable is a fault.
AccessControlTables generated_access_tables();

}  // namespace nyra
