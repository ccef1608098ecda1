/*
 * Checks the name split, the access decision and the glob matcher, mostly with tables of cases run
 * through one loop. The access cases share the grants built by tables() and vary the command name,
 * window label, web view label and origin. The glob cases are used twice: against the answers
 * written beside them and, outside Windows, against the C library's fnmatch, so a new row has to
 * hold for both.
 */
#include "platform/shell/access.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fnmatch.h>
#endif

namespace nyra::shell {
namespace {

// Keeps the default local origin and leaves the web view patterns empty, so a match can come from
// the window label alone.
CommandGrant local_grant(std::vector<std::string> windows) {
  CommandGrant grant;
  grant.windows = std::move(windows);
  return grant;
}

// The window is fixed to "main", so with a caller of that label the URL patterns alone decide.
CommandGrant remote_grant(std::vector<std::string> urls) {
  CommandGrant grant;
  grant.local = false;
  grant.remote_urls = std::move(urls);
  grant.windows = {"main"};
  return grant;
}

// Each key covers one way a decision can go. Changing a grant here shifts the expected results of
// the rows in DecidesByTableWindowAndOrigin that use its key.
AccessTables tables() {
  AccessTables t;
  t.allowed["plugin:window|minimize"] = {local_grant({"main"})};
  t.allowed["plugin:window|set_title"] = {local_grant({"main"})};
  t.allowed["plugin:event|listen"] = {local_grant({"main"})};
  t.allowed["plugin:window|hide"] = {local_grant({"tool-*"})};
  t.allowed["plugin:tray|new"] = {remote_grant({"https://*.example.org/*"})};
  // Denied wins over allowed.
  t.allowed["plugin:window|close"] = {local_grant({"main"})};
  t.denied["plugin:window|close"] = {local_grant({"main"})};
  // This grant has no window patterns, so it can match by web view label only; a caller in window
  // "other" with web view "main" passes.
  t.allowed["plugin:webview|print"] = {[] {
    CommandGrant grant;
    grant.webviews = {"main"};
    return grant;
  }()};
  // A name without "|" is its own key.
  t.allowed["plugin:window"] = {local_grant({"main"})};
  return t;
}

TEST(CommandNameTest, SplitsPrefixGroupAndCommand) {
  struct Case {
    const char* name;
    CommandName expected;
  } cases[] = {
      {"plugin:window|set_title", {true, "window", "set_title"}},
      {"plugin:window", {true, "window", ""}},
      {"plugin:window|", {true, "window", ""}},
      {"plugin:|x", {true, "", "x"}},
      {"plugin:a|b|c", {true, "a", "b|c"}},
      {"get_bridge_status", {false, "", ""}},
      {"Plugin:window|show", {false, "", ""}},
      {"plugin", {false, "", ""}},
  };
  // The fields are compared one at a time, and the name is printed so that a failure points at its
  // row.
  for (const auto& c : cases) {
    const CommandName got = parse_command_name(c.name);
    EXPECT_EQ(got.plugin, c.expected.plugin) << c.name;
    EXPECT_EQ(got.group, c.expected.group) << c.name;
    EXPECT_EQ(got.command, c.expected.command) << c.name;
  }
}

// The refused rows matter as much as the allowed ones: each differs from an allowed call in a
// single respect, such as letter case, a trailing blank or the origin.
TEST(AccessCheckTest, DecidesByTableWindowAndOrigin) {
  const Caller main_local{"main", "main", Origin::local_content()};
  const Caller other_local{"other", "other", Origin::local_content()};
  const Caller tool_local{"tool-1", "tool-1", Origin::local_content()};
  const Caller main_remote{"main", "main", Origin::remote("https://evil.example.com/x")};
  const Caller main_remote_ok{"main", "main", Origin::remote("https://a.example.org/page")};
  struct Case {
    const char* name;
    Caller caller;
    bool allowed;
  } cases[] = {
      // Granted to "main" for local content.
      {"plugin:window|minimize", main_local, true},
      {"plugin:event|listen", main_local, true},
      // Not in the table at all.
      {"plugin:window|maximize", main_local, false},
      {"plugin:opener|open_url", main_local, false},
      // Another window label.
      {"plugin:window|minimize", other_local, false},
      // Label glob.
      {"plugin:window|hide", tool_local, true},
      {"plugin:window|hide", main_local, false},
      // Denied before allowed.
      {"plugin:window|close", main_local, false},
      // A web view label pattern matches too.
      {"plugin:webview|print", other_local, false},
      {"plugin:webview|print", {"other", "main", Origin::local_content()}, true},
      // Exact names only: case, blanks, no "|", empty command.
      {"plugin:window|Minimize", main_local, false},
      {"plugin:window|minimize ", main_local, false},
      {"plugin:window", main_local, true},
      {"plugin:window|", main_local, false},
      // Remote content: a local grant never matches; a remote grant by its URL pattern.
      {"plugin:window|minimize", main_remote, false},
      {"plugin:tray|new", main_remote_ok, true},
      {"plugin:tray|new", main_remote, false},
      {"plugin:tray|new", main_local, false},
      // Application commands: local always through (any window), remote never without a grant.
      {"get_bridge_status", main_local, true},
      {"get_bridge_status", other_local, true},
      {"no_such_command", main_local, true},
      {"get_bridge_status", main_remote, false},
      {"get_bridge_status", main_remote_ok, false},
  };
  // One table serves all the rows; check_call takes it by const reference, so no row can influence
  // a later one.
  const AccessTables t = tables();
  for (const auto& c : cases) {
    const auto result = check_call(t, c.name, c.caller);
    EXPECT_EQ(result.has_value(), c.allowed) << c.name << " from " << c.caller.window;
    // The second test keeps error() from being read on a result that wrongly succeeded; the
    // expectation above has already reported that case.
    if (!c.allowed && !result) {
      EXPECT_EQ(result.error().message, std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
}

TEST(AccessCheckTest, KeepsOnlyMatchingGrants) {
  AccessTables t;
  t.allowed["plugin:window|minimize"] = {local_grant({"main"}), local_grant({"other"}),
                                         local_grant({"m*"})};
  // The empty braces give a default Origin, which is local content.
  const auto kept = check_call(t, "plugin:window|minimize", {"main", "main", {}});
  ASSERT_TRUE(kept);
  // "main" and "m*" match the caller and "other" does not, so two of the three grants are kept.
  EXPECT_EQ(kept->size(), 2u);
}

TEST(AccessCheckTest, ApplicationCommandsCheckedWhenAsked) {
  AccessTables t;
  // With the flag on, a local call to an application command needs a grant like any other: the
  // first name below has one, the second has no table entry and is refused.
  t.check_application_commands = true;
  t.allowed["get_app_info"] = {local_grant({"main"})};
  EXPECT_TRUE(check_call(t, "get_app_info", {"main", "main", {}}));
  EXPECT_FALSE(check_call(t, "start_bridge", {"main", "main", {}}));
}

// Plain C strings let the table be constexpr and go to fnmatch unchanged.
struct GlobCase {
  const char* pattern;
  const char* text;
  bool matches;
};

// Each pattern form, its edges, and the backtracking a star needs.
constexpr GlobCase kGlobCases[] = {
    {"main", "main", true},
    {"main", "main2", false},
    {"main", "mai", false},
    {"", "", true},
    {"", "a", false},
    {"*", "", true},
    {"*", "anything", true},
    {"*", "a/b", true},
    {"m*", "main", true},
    {"m*", "xmain", false},
    {"*n", "main", true},
    {"*a*n", "aaxan", true},
    {"*a*n", "aaxa", false},
    {"a*b*c", "abbbcbc", true},
    {"a*b*c", "abbbcb", false},
    {"**", "x", true},
    {"w?n", "win", true},
    {"w?n", "wn", false},
    {"?", "", false},
    {"[ab]x", "bx", true},
    {"[ab]x", "cx", false},
    {"[!ab]x", "cx", true},
    {"[!ab]x", "ax", false},
    {"[^ab]x", "cx", true},
    {"[a-c]", "b", true},
    {"[a-c]", "d", false},
    {"[]a]", "]", true},
    {"[!]a]", "]", false},
    {"[a-]", "-", true},
    {"[[:digit:]]x", "7x", true},
    {"[[:digit:]]x", "ax", false},
    {"[![:alpha:]]", "1", true},
    {"[ab", "[ab", true},
    {"[ab", "a", false},
    {"a[", "a[", true},
    {"\\*", "*", true},
    {"\\*", "x", false},
    {"\\?", "?", true},
    {"[\\]]", "]", true},
    {"*[ab]", "xyzb", true},
    {"*[ab]", "xyzc", false},
    {"main*", "main-2", true},
};

TEST(GlobTest, FileNameWildcards) {
  for (const GlobCase& c : kGlobCases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

#ifndef _WIN32
// The C library's fnmatch is the behaviour the matcher keeps: the same answers.
TEST(GlobTest, AgreesWithFnmatch) {
  for (const GlobCase& c : kGlobCases) {
    // fnmatch returns 0 for a match. With flags 0 a star also crosses "/", and a backslash escapes
    // the next character, as glob_match does.
    EXPECT_EQ(glob_match(c.pattern, c.text), ::fnmatch(c.pattern, c.text, 0) == 0)
        << c.pattern << " on " << c.text;
  }
}
#endif

}  // namespace
}  // namespace nyra::shell
