/*
 * Walks the text once, line by line, and passes each value to the callback with the section and
 * key in force. Those two names are the only context kept between lines; a section line clears the
 * key, so an indented line cannot continue a key of the section before.
 */
#include "deepfilter/internal/ini_reader.h"

#include <string>

namespace nyra::deepfilter {
namespace {

// '\r' counts as blank, so trimming also removes Windows line ends.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Cuts a ";" comment that follows a blank.
std::string_view without_inline_comment(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == ';' && is_blank(s[i - 1])) return s.substr(0, i);
  }
  return s;
}

}  // namespace

std::size_t read_ini(std::string_view text, const IniEntry& entry) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::string section;
  std::string key;  // the last key, which an indented line continues
  std::size_t first_error = 0;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    // Without a final line end `end` is npos, and npos + 1 would wrap to 0 and loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    // Tested on the untrimmed line and before the other forms, so an indented "[x]" or "a = b"
    // after a key is a value.
    if (!key.empty() && is_blank(raw.front())) {
      entry(section, key, trim(without_inline_comment(line)));
      continue;
    }
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) {
        if (first_error == 0) first_error = number;
        continue;
      }
      section = trim(line.substr(1, close - 1));
      key.clear();
      continue;
    }
    const std::size_t split = line.find_first_of("=:");
    if (split == std::string_view::npos) {
      if (first_error == 0) first_error = number;
      continue;
    }
    key = trim(line.substr(0, split));
    // The names point into local strings that later lines overwrite, so a callback must copy what
    // it keeps.
    entry(section, key, trim(without_inline_comment(line.substr(split + 1))));
  }
  return first_error;
}

}  // namespace nyra::deepfilter
