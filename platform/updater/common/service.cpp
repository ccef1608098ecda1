/*
 * Turns the update service's text into values the updater can decide on: it fills in endpoint
 * addresses, reads and orders semantic versions, and judges the answer to a check.
 * parse_check_answer uses parse_semver to read the offered version and compare to see whether it
 * is newer than the running one. Version numbers and Content-Length values both go through
 * to_number, so each accepts only digits that fit 64 bits. No state is kept between calls, and
 * malformed input comes back as an empty optional or a failure.
 */
#include "platform/updater/common/service.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

namespace nyra::updater {
namespace {

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Overflow is refused, not clamped: 18446744073709551615 is accepted, one more makes from_chars
// report an error and gives nullopt.
std::optional<std::uint64_t> to_number(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A numeric identifier has no leading zero.
std::optional<std::uint64_t> numeric_identifier(std::string_view text) {
  // "0" itself passes because of the size test; "01" does not.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  return to_number(text);
}

// The refusal of empty text is what rejects "1.2.3-", "1.2.3+" and "1.2.3-a..b", since split hands
// over their empty parts.
bool valid_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-';
  });
}

// Empty parts are kept, so n separators give n + 1 parts: "1.2." yields "1", "2" and "". The parts
// are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    // For the last part `end` is npos, and substr clips the huge length to what is left.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer version;
  // The build is cut off before the dash is looked for, because it may hold dashes itself.
  // "1.0.0-rc.1+x-y" gives build "x-y", then pre-release "rc" and "1", then core "1.0.0".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    for (const auto part : split(version.build, '.')) {
      if (!valid_identifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (const auto part : split(text.substr(dash + 1), '.')) {
      // An identifier of digits only must also have no leading zero and fit 64 bits; compare
      // relies on this when it converts it again.
      if (!valid_identifier(part) || (all_digits(part) && !numeric_identifier(part))) {
        return std::nullopt;
      }
      version.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = numeric_identifier(core[0]);
  const auto minor = numeric_identifier(core[1]);
  const auto patch = numeric_identifier(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      c != 0) {
    return c;
  }
  // A version without pre-release ranks above one with it.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // Compares booleans, where true is the greater: for 0.2.0 against 0.2.0-rc.1 this is true <=>
    // false, so the release ranks higher.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const auto common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool x_number = all_digits(x);
    const bool y_number = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (x_number && y_number) {
      // The dereference needs identifiers that parse_semver accepted; a SemVer filled by hand with
      // a number beyond 64 bits would leave the optional empty.
      c = *to_number(x) <=> *to_number(y);
    } else if (x_number != y_number) {
      c = y_number <=> x_number;  // numeric identifiers rank below alphanumeric ones
    } else {
      c = x.compare(y) <=> 0;
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal here, so the longer list wins: alpha ranks below alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

// Walks the endpoint once from left to right and never scans an inserted value again, so a value
// cannot bring in another variable.
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  const std::pair<std::string_view, std::string> variables[] = {
      {"target", percent_encode(target)},
      {"arch", percent_encode(arch)},
      {"current_version", percent_encode(current_version)},
  };
  std::string out;
  std::size_t i = 0;
  while (i < endpoint.size()) {
    bool replaced = false;
    for (const auto& [name, value] : variables) {
      const std::string plain = "{{" + std::string(name) + "}}";
      const std::string encoded = "%7B%7B" + std::string(name) + "%7D%7D";
      for (const auto& form : {plain, encoded}) {
        // Near the end substr returns less than the form's length and the comparison fails on
        // size, so an unclosed "{{target" is copied as it stands. Ignoring case lets %7b match as
        // well as %7B.
        if (equal_ignoring_case(endpoint.substr(i, form.size()), form)) {
          out += value;
          i += form.size();
          replaced = true;
          break;
        }
      }
      if (replaced) break;
    }
    if (!replaced) out += endpoint[i++];
  }
  return out;
}

// Three outcomes: a failure, a success holding nullopt when there is nothing newer, and a success
// holding the update.
Result<std::optional<UpdateDescription>> parse_check_answer(long status, std::string_view body,
                                                            const SemVer& current) {
  if (status == 204) return std::nullopt;
  if (status != 200)
    return fail("the update service answered with status " + std::to_string(status));
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // fails the next test.
  const auto json = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return fail("the update service's answer is not a JSON object");
  // The pointer refers into `json` and is null for a missing key or a value of another type; the
  // strings are copied into `update` before `json` goes away.
  const auto string_at = [&](const char* key) -> const std::string* {
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const auto* version = string_at("version");
  const auto* url = string_at("url");
  const auto* signature = string_at("signature");
  if (!version || !url || !signature) {
    return fail("the update service's answer lacks version, url or signature");
  }
  const auto notes = json.find("notes");
  if (notes != json.end() && !notes->is_null() && !notes->is_string()) {
    return fail("the update service's notes are not text");
  }
  const auto offered = parse_semver(*version);
  if (!offered) return fail("the offered version is not a semantic version");
  // An equal or older version counts as no update, so an answer cannot lead to a downgrade. A
  // version that differs only in its build compares equal and is skipped too.
  if (compare(*offered, current) <= 0) return std::nullopt;
  UpdateDescription update{*version, std::nullopt, *url, *signature};
  if (notes != json.end() && notes->is_string()) update.notes = notes->get<std::string>();
  return update;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  // Line ends are trimmed only at the back, as a header line carries them there: for "
  // 1048576\r\n" first is 1 and last is 7, which leaves seven digits. For " \r\n" last is npos,
  // and the remaining text fails the digit test.
  const auto last = value.find_last_not_of(" \t\r\n");
  return to_number(value.substr(first, last - first + 1));
}

}  // namespace nyra::updater
