// The access check every call from a page passes before it reaches a handler.
//
// Shell and plugin commands are called as "plugin:<group>|<command>"; any other name is one of the
// application's own commands. The tables say which shell and plugin commands a page may call, from
// which window and from which content; they are built once by the application's configuration and
// only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/error.h"

namespace nyra::shell {

// Where the calling content came from: the application's own page served by the shell (local), or
// an address it was loaded from (remote).
struct Origin {
  bool local = true;
  std::string url;  // the content's address when remote

  static Origin local_content() { return {}; }
  static Origin remote(std::string address) { return {false, std::move(address)}; }
};

// One grant of a command key.
struct CommandGrant {
  bool local = true;                     // the grant is for local content
  std::vector<std::string> remote_urls;  // URL glob patterns, for a remote grant
  std::vector<std::string> windows;      // glob patterns over the calling window's label
  std::vector<std::string> webviews;     // glob patterns over the calling web view's label
  std::optional<std::uint64_t> scope;    // entry of the command scopes, if any

  bool operator==(const CommandGrant&) const = default;
};

// The resolved tables, keyed by command key ("plugin:window|set_title").
struct AccessTables {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  // When on, application commands from local content are checked against the tables too; from
  // remote content they always are.
  bool check_application_commands = false;
};

// Who makes a call.
struct Caller {
  std::string window = "main";
  std::string webview = "main";
  Origin origin;
};

// A command name split at the "plugin:" prefix.
struct CommandName {
  bool plugin = false;  // "plugin:" prefix present
  std::string group;    // text after the prefix up to the first "|"
  std::string command;  // the rest after "|"; empty without "|"
};
CommandName parse_command_name(std::string_view name);

// File-name style glob, as POSIX fnmatch without flags: "*" any run (a "/" too), "?" one
// character, "[...]" a set ("!" or "^" negates it; ranges, named classes such as "[:digit:]"), "\\"
// takes the next character literally; a "[" whose set never closes is a plain character. Bytes are
// compared as they are. Thread: any.
bool glob_match(std::string_view pattern, std::string_view text);

// Allowed: the grants that matched (empty for an application command let through without a table
// entry). Refused: "Command <name> not allowed by ACL". Thread: any; the tables are read only.
Result<std::vector<CommandGrant>> check_call(const AccessTables& tables, std::string_view name,
                                             const Caller& caller);

}  // namespace nyra::shell
