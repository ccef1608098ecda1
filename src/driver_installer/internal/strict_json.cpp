/*
 * Reads JSON text in one forward pass, handing values to the caller's callbacks instead of
 * building a tree. The shared state is pos_: the readers move it past what they accept, and
 * error() turns it into a line and column. at_end() also skips whitespace, so it has to run before
 * peek() wherever spaces are allowed. read_record matches members to field readers and sends
 * unknown ones to skip_value. The first failure is passed up and leaves pos_ where reading
 * stopped, so the reader cannot resume after it.
 */
#include "src/driver_installer/internal/strict_json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <variant>
#include <vector>

namespace nyra::driver_installer::internal {

namespace {
// Bounds the recursion of skip_value, and so the stack it uses: a value at depth 128 is read and
// one at 129 is refused.
constexpr int kMaxDepth = 128;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; parse_string rules those out first.
// 0x20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at `s`, or 0.
std::size_t utf8_length(std::string_view s) {
  // char may be signed, so bytes are compared as unsigned. The text must not be empty, because the
  // lead byte is read at once.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  std::size_t length = 0;
  std::uint32_t code = 0;
  // C0 and C1 could only start overlong two-byte forms, and F5 upwards would pass 0x10FFFF, so
  // none of them is accepted as a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b(i) & 0x3F);
  }
  // Rejects what the lead byte alone cannot: E0 80 80 decodes to 0 in three bytes, and ED A0 80
  // decodes to the surrogate D800.
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Gives the shortest text that reads back as the same double. A whole number such as 2 becomes
// 2.0, so a message shows it as floating point, while 1e+30 stays as it is.
std::string float_text(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}
}  // namespace

// Unsigned for integers without a minus sign, signed for those with one, and double for the rest,
// including integers too large for their type. Callers choose their message by the type held.
struct StrictJsonReader::Number {
  std::variant<std::uint64_t, std::int64_t, double> value;
};

std::string JsonError::describe() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::unexpected<JsonError> StrictJsonReader::error(std::string message) const {
  JsonError e{std::move(message), 1, 0};
  const std::size_t upto = std::min(pos_, text_.size());
  for (std::size_t i = 0; i < upto; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      e.column = 0;
    } else {
      ++e.column;
    }
  }
  if (pos_ < text_.size()) ++e.column;  // the offending character itself
  return std::unexpected<JsonError>(std::move(e));
}

bool StrictJsonReader::at_end() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  return pos_ >= text_.size();
}

// Expects pos_ on the opening quote and leaves it after the closing one. The result is decoded, so
// escapes are resolved and the bytes are valid UTF-8.
JsonResult<std::string> StrictJsonReader::parse_string() {
  ++pos_;  // the opening quote
  std::string out;
  while (true) {
    if (pos_ >= text_.size()) return error("EOF while parsing a string");
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t length = utf8_length(text_.substr(pos_));
      if (length == 0) return error("invalid unicode code point");
      out.append(text_.substr(pos_, length));
      pos_ += length;
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      ++pos_;
      continue;
    }
    if (++pos_ >= text_.size()) return error("EOF while parsing a string");
    const char escape = text_[pos_++];
    switch (escape) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto hex4 = [&]() -> JsonResult<std::uint32_t> {
          if (pos_ + 4 > text_.size()) return error("EOF while parsing a string");
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(text_[pos_ + static_cast<std::size_t>(i)]);
            if (d < 0) return error("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(d);
          }
          pos_ += 4;
          return v;
        };
        auto code = hex4();
        if (!code) return std::unexpected(code.error());
        if (*code >= 0xDC00 && *code <= 0xDFFF) return error("invalid unicode code point");
        // Joins two escapes into one code point: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600. The second escape must follow directly.
        if (*code >= 0xD800 && *code <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") {
            return error("lone leading surrogate in hex escape");
          }
          pos_ += 2;
          auto low = hex4();
          if (!low) return std::unexpected(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF) return error("invalid unicode code point");
          *code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, *code);
        break;
      }
      default:
        return error("invalid escape");
    }
  }
}

// Expects pos_ on a minus sign or a digit. The JSON grammar is checked by hand first, because
// from_chars alone accepts forms that JSON forbids, such as 01.
JsonResult<StrictJsonReader::Number> StrictJsonReader::parse_number() {
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digit_at = [&](std::size_t i) {
    return i < text_.size() && text_[i] >= '0' && text_[i] <= '9';
  };
  if (!digit_at(pos_)) return error("invalid number");
  if (text_[pos_] == '0' && digit_at(pos_ + 1)) return error("invalid number");
  while (digit_at(pos_)) ++pos_;
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (!digit_at(pos_)) return error("invalid number");
    while (digit_at(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit_at(pos_)) return error("invalid number");
    while (digit_at(pos_)) ++pos_;
  }
  const std::string_view digits = text_.substr(start, pos_ - start);
  // An integer that overflows its type falls through to double: 18446744073709551616 is one above
  // the largest uint64_t, so read_u64 refuses it as floating point.
  if (integral) {
    if (!negative) {
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc() && end == digits.data() + digits.size()) return Number{v};
    } else {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc() && end == digits.data() + digits.size()) return Number{v};
    }
  }
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return error("number out of range");
  if (ec != std::errc()) return error("invalid number");
  return Number{v};
}

JsonResult<> StrictJsonReader::expect_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) {
    return error(pos_ + word.size() > text_.size() ? "EOF while parsing a value"
                                                   : "expected value");
  }
  pos_ += word.size();
  return {};
}

// Builds the error for a value of the wrong kind. Scalars are parsed first, so the message can
// quote them and a malformed one reports its own error; maps and sequences are named without being
// read.
std::unexpected<JsonError> StrictJsonReader::wrong_type(std::string_view expected) {
  const std::string tail = ", expected " + std::string(expected);
  if (at_end()) return error("EOF while parsing a value");
  switch (peek()) {
    case '{':
      return error("invalid type: map" + tail);
    case '[':
      return error("invalid type: sequence" + tail);
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      return error("invalid type: string \"" + *s + "\"" + tail);
    }
    case 't':
    case 'f': {
      const bool value = peek() == 't';
      if (auto ok = expect_literal(value ? "true" : "false"); !ok)
        return std::unexpected(ok.error());
      return error(std::string("invalid type: boolean `") + (value ? "true" : "false") + "`" +
                   tail);
    }
    case 'n':
      if (auto ok = expect_literal("null"); !ok) return std::unexpected(ok.error());
      return error("invalid type: null" + tail);
    default:
      break;
  }
  if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
    auto number = parse_number();
    if (!number) return std::unexpected(number.error());
    if (auto* u = std::get_if<std::uint64_t>(&number->value)) {
      return error("invalid type: integer `" + std::to_string(*u) + "`" + tail);
    }
    if (auto* i = std::get_if<std::int64_t>(&number->value)) {
      return error("invalid type: integer `" + std::to_string(*i) + "`" + tail);
    }
    return error("invalid type: floating point `" + float_text(std::get<double>(number->value)) +
                 "`" + tail);
  }
  return error("expected value");
}

// Checks the grammar of a value that is not wanted and drops it. Elements and members come back
// here one level deeper through the two container readers.
JsonResult<> StrictJsonReader::skip_value(int depth) {
  if (depth > kMaxDepth) return error("recursion limit exceeded");
  if (at_end()) return error("EOF while parsing a value");
  const char c = peek();
  if (c == '"') {
    auto s = parse_string();
    if (!s) return std::unexpected(s.error());
    return {};
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = parse_number();
    if (!n) return std::unexpected(n.error());
    return {};
  }
  if (c == 't') return expect_literal("true");
  if (c == 'f') return expect_literal("false");
  if (c == 'n') return expect_literal("null");
  if (c == '[') {
    return read_sequence([depth](StrictJsonReader& r) { return r.skip_value(depth + 1); });
  }
  if (c == '{') {
    return read_object([this, depth](const std::string&) { return skip_value(depth + 1); });
  }
  return error("expected value");
}

// Expects pos_ on the opening brace. The callback gets the decoded key and must consume exactly
// its value, since a comma or closing brace has to come next. Repeated keys are passed on;
// refusing them is up to the callback.
JsonResult<> StrictJsonReader::read_object(
    const std::function<JsonResult<>(const std::string& key)>& member) {
  ++pos_;  // the opening brace
  if (at_end()) return error("EOF while parsing an object");
  if (peek() == '}') {
    ++pos_;
    return {};
  }
  while (true) {
    if (at_end()) return error("EOF while parsing an object");
    if (peek() != '"') return error("key must be a string");
    auto key = parse_string();
    if (!key) return std::unexpected(key.error());
    if (at_end()) return error("EOF while parsing an object");
    if (peek() != ':') return error("expected `:`");
    ++pos_;
    if (auto value = member(*key); !value) return value;
    if (at_end()) return error("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return {};
    }
    if (peek() != ',') return error("expected `,` or `}`");
    ++pos_;
    if (!at_end() && peek() == '}') return error("trailing comma");
  }
}

// Checks the bracket itself, unlike read_object, so it can be called on a value of unknown kind.
// The callback must consume one element and also cope with the text ending after a comma.
JsonResult<> StrictJsonReader::read_sequence(
    const std::function<JsonResult<>(StrictJsonReader&)>& element) {
  if (at_end() || peek() != '[') return wrong_type("a sequence");
  ++pos_;
  if (at_end()) return error("EOF while parsing a list");
  if (peek() == ']') {
    ++pos_;
    return {};
  }
  while (true) {
    if (auto ok = element(*this); !ok) return ok;
    if (at_end()) return error("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return {};
    }
    if (peek() != ',') return error("expected `,` or `]`");
    ++pos_;
    if (!at_end() && peek() == ']') return error("trailing comma");
  }
}

JsonResult<std::string> StrictJsonReader::read_string() {
  if (at_end() || peek() != '"') return wrong_type("a string");
  return parse_string();
}

JsonResult<std::uint64_t> StrictJsonReader::read_u64() {
  if (at_end() || !(peek() == '-' || (peek() >= '0' && peek() <= '9'))) return wrong_type("u64");
  auto number = parse_number();
  if (!number) return std::unexpected(number.error());
  if (auto* u = std::get_if<std::uint64_t>(&number->value)) return *u;
  // Negative integers are let through to this point so that they are reported as an invalid value,
  // not as a wrong type.
  if (auto* i = std::get_if<std::int64_t>(&number->value)) {
    return error("invalid value: integer `" + std::to_string(*i) + "`, expected u64");
  }
  return error("invalid type: floating point `" + float_text(std::get<double>(number->value)) +
               "`, expected u64");
}

// Accepts a record either as an object matched by name or as an array matched by the order of
// fields.
JsonResult<> StrictJsonReader::read_record(std::string_view name,
                                           std::span<const JsonField> fields) {
  const std::string record = "struct " + std::string(name);
  if (at_end()) return error("EOF while parsing a value");
  if (peek() == '[') {
    ++pos_;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (at_end()) return error("EOF while parsing a list");
      // Too few elements: with two fields, [5] stops at i = 1 and reports invalid length 1.
      if (peek() == ']') {
        return error("invalid length " + std::to_string(i) + ", expected " + record + " with " +
                     std::to_string(fields.size()) +
                     (fields.size() == 1 ? " element" : " elements"));
      }
      if (i > 0) {
        if (peek() != ',') return error("expected `,` or `]`");
        ++pos_;
        if (!at_end() && peek() == ']') return error("trailing comma");
      }
      if (auto ok = fields[i].read(*this); !ok) return ok;
    }
    if (at_end()) return error("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return {};
    }
    // All fields are filled, so another element is an error; the comma is stepped over just to
    // tell a trailing comma from extra elements.
    if (peek() == ',') {
      ++pos_;
      if (!at_end() && peek() == ']') return error("trailing comma");
    }
    return error("trailing characters");
  }
  if (peek() != '{') return wrong_type(record);
  std::vector<bool> seen(fields.size(), false);
  auto members = read_object([&](const std::string& key) -> JsonResult<> {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      // Refused before the second value is read. Repeated unknown names go unnoticed, because they
      // are passed to skip_value.
      if (seen[i]) return error("duplicate field `" + key + "`");
      seen[i] = true;
      return fields[i].read(*this);
    }
    // Unknown members are allowed but must still be valid JSON; their values start at depth 1.
    return skip_value(1);
  });
  if (!members) return members;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i]) return error("missing field `" + std::string(fields[i].name) + "`");
  }
  return {};
}

// Call this after the last read: the other readers stop at the end of their value, so text behind
// it goes unseen until here.
JsonResult<> StrictJsonReader::finish() {
  if (!at_end()) return error("trailing characters");
  return {};
}

}  // namespace nyra::driver_installer::internal
