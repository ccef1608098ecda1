/*
 * Decides whether a call named by a page may run, and which grants let it. check_call looks the
 * full name up as one exact key, lets a denied entry void the allowed one, and keeps the grants
 * whose origin fits and whose window or web view pattern matches. Those patterns go through
 * glob_match, which walks pattern and text together and hands bracket sets to match_set. Of
 * parse_command_name's result check_call uses just the plugin flag, to know whether an empty list
 * can still be a pass.
 */
#include "platform/shell/access.h"

#include <cctype>
#include <optional>

namespace nyra::shell {

// The prefix is compared with case, and the split is at the first bar: "plugin:a|b|c" gives group
// "a" and command "b|c". "plugin:a" and "plugin:a|" come out the same, so the split parts cannot
// stand in for the full name as a table key.
CommandName parse_command_name(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return {};
  name.remove_prefix(kPrefix.size());
  const auto bar = name.find('|');
  if (bar == std::string_view::npos) return {true, std::string(name), {}};
  return {true, std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

namespace {

// The named classes a set may hold ("[[:digit:]]"); false for a name that is none of them.
bool in_named_class(std::string_view name, unsigned char c, bool& known) {
  known = true;
  // The <cctype> functions need a value that fits unsigned char, which is why the byte arrives as
  // one; a negative char would be undefined behaviour.
  if (name == "alpha") return std::isalpha(c) != 0;
  if (name == "digit") return std::isdigit(c) != 0;
  if (name == "alnum") return std::isalnum(c) != 0;
  if (name == "upper") return std::isupper(c) != 0;
  if (name == "lower") return std::islower(c) != 0;
  if (name == "space") return std::isspace(c) != 0;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "punct") return std::ispunct(c) != 0;
  if (name == "xdigit") return std::isxdigit(c) != 0;
  if (name == "cntrl") return std::iscntrl(c) != 0;
  if (name == "print") return std::isprint(c) != 0;
  if (name == "graph") return std::isgraph(c) != 0;
  known = false;
  return false;
}

// Matches `c` against the set that opens at pattern[at] ('['). Returns whether it matched and
// moves `at` past the closing ']'; nullopt when the set never closes, so the '[' is a plain
// character.
std::optional<bool> match_set(std::string_view pattern, std::size_t& at, unsigned char c) {
  std::size_t i = at + 1;
  const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negated) ++i;
  bool matched = false;
  bool first = true;
  while (i < pattern.size()) {
    // A "]" directly after the opening or the negation is a member, so "[]a]" holds "]" and "a".
    if (pattern[i] == ']' && !first) {
      at = i + 1;
      return matched != negated;
    }
    first = false;
    if (pattern.substr(i, 2) == "[:") {
      const std::size_t end = pattern.find(":]", i + 2);
      if (end != std::string_view::npos) {
        bool known = false;
        const bool in = in_named_class(pattern.substr(i + 2, end - i - 2), c, known);
        // An unknown class name is not skipped: its "[" is read below as an ordinary member.
        if (known) {
          matched = matched || in;
          i = end + 2;
          continue;
        }
      }
    }
    if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
    const auto low = static_cast<unsigned char>(pattern[i]);
    ++i;
    // A "-" right before the closing "]" is a member and not a range, so "[a-]" holds "a" and "-".
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      std::size_t high_at = i + 1;
      if (pattern[high_at] == '\\' && high_at + 1 < pattern.size()) ++high_at;
      const auto high = static_cast<unsigned char>(pattern[high_at]);
      // A reversed range such as "c-a" holds nothing, as no byte passes both comparisons.
      matched = matched || (low <= c && c <= high);
      i = high_at + 1;
    } else {
      matched = matched || c == low;
    }
  }
  return std::nullopt;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Where the last "*" stood and the text position it has taken up to: a mismatch after it lets
  // the star take one more character.
  std::optional<std::size_t> star_pattern;
  std::size_t star_text = 0;
  std::size_t p = 0;
  std::size_t t = 0;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char token = pattern[p];
      if (token == '*') {
        // The star starts by taking nothing; p now stands after it, which is where each retry
        // resumes.
        star_pattern = ++p;
        star_text = t;
        continue;
      }
      const auto c = static_cast<unsigned char>(text[t]);
      if (token == '?') {
        ++p;
        ++t;
        continue;
      }
      if (token == '[') {
        std::size_t after = p;
        if (const auto in = match_set(pattern, after, c)) {
          if (*in) {
            p = after;
            ++t;
            continue;
          }
        } else if (c == '[') {
          ++p;
          ++t;
          continue;
        }
      } else {
        // A backslash at the very end of the pattern has nothing to escape and stands for itself.
        const std::size_t literal = token == '\\' && p + 1 < pattern.size() ? p + 1 : p;
        if (static_cast<unsigned char>(pattern[literal]) == c) {
          p = literal + 1;
          ++t;
          continue;
        }
      }
    }
    if (!star_pattern) return false;
    // Only the latest star is retried. For "*n" on "main" it takes "m", "a" and "i" one by one
    // until "n" fits.
    p = *star_pattern;
    t = ++star_text;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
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
  // One matching label is enough, and an empty pattern list matches nothing.
  return origin &&
         (any_match(grant.webviews, caller.webview) || any_match(grant.windows, caller.window));
}

}  // namespace

Result<std::vector<CommandGrant>> check_call(const AccessTables& tables, std::string_view name,
                                             const Caller& caller) {
  const std::string key(name);
  std::vector<CommandGrant> kept;
  // The key's presence in denied is enough; the grants stored under it are not examined.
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
