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

namespace nyra {

// A file-name wildcard pattern (fnmatch syntax) over window and web view labels.
class LabelPattern {
 public:
  // Fails for a pattern that cannot be compiled (an unclosed bracket expression).
  static Result<LabelPattern> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }
  bool operator==(const LabelPattern&) const = default;

 private:
  explicit LabelPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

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

enum class ContentOrigin { kLocal, kRemote };

struct CommandGrant {
  ContentOrigin origin = ContentOrigin::kLocal;
  std::vector<std::string> remote_urls;  // URL patterns of a remote grant
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

struct Scope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

struct AccessControlTables {
  std::map<std::string, PermissionManifest> manifests;
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope> global_scopes;
  bool check_app_commands = false;
};

// The tables generated from config/. A pattern that does not compile is a fault.
AccessControlTables generated_access_tables();

}  // namespace nyra
