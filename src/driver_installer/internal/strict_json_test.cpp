/*
 * Checks the JSON reader through one helper, which reads a two-field record, requires the end of
 * the text and returns either ok or the full error text. The tests compare that string, so both
 * the wording and the reported position of an error are fixed here. Cases cover the object and
 * array forms, skipped unknown members, a table of refusals and very deep nesting.
 */
#include "src/driver_installer/internal/strict_json.h"

#include <gtest/gtest.h>

namespace nyra::driver_installer::internal {
namespace {

struct Pair {
  std::string name;
  std::uint64_t size = 0;
};

// Reads {"name": string, "size": u64} as struct Pair; the error text, or "ok".
std::string read_pair(std::string_view text, Pair* out = nullptr) {
  StrictJsonReader reader(text);
  Pair pair;
  // The readers write into pair by reference. Their order decides the array form and which absent
  // field is named first: {} reports name, not size.
  const JsonField fields[] = {
      {"name",
       [&](StrictJsonReader& r) -> JsonResult<> {
         auto v = r.read_string();
         if (!v) return std::unexpected(v.error());
         pair.name = *v;
         return {};
       }},
      {"size",
       [&](StrictJsonReader& r) -> JsonResult<> {
         auto v = r.read_u64();
         if (!v) return std::unexpected(v.error());
         pair.size = *v;
         return {};
       }},
  };
  auto ok = reader.read_record("Pair", fields);
  // Runs only after the record has read, so the first error is the one described. On failure out
  // is left untouched.
  if (ok) ok = reader.finish();
  if (!ok) return ok.error().describe();
  if (out != nullptr) *out = pair;
  return "ok";
}

TEST(StrictJson, ReadsObjectsInAnyKeyOrderAndTheArrayForm) {
  Pair pair;
  EXPECT_EQ(
      read_pair(R"( {"size": 7, "skip": {"deep": [1, "x", {"a": null}]}, "name": "a\u00e9\n"} )",
                &pair),
      "ok");
  // The JSON escape for U+00E9 becomes the two UTF-8 bytes C3 A9.
  EXPECT_EQ(pair.name, "a\xC3\xA9\n");
  EXPECT_EQ(pair.size, 7u);
  // The largest 64-bit value, 2^64 - 1, must read without overflow.
  EXPECT_EQ(read_pair(R"(["b", 18446744073709551615])", &pair), "ok");
  EXPECT_EQ(pair.size, 18446744073709551615u);
}

TEST(StrictJson, RefusalsSayWhatAndWhere) {
  // A wrong scalar is consumed before the error is made, so 1.5 in columns 20 to 22 is reported at
  // column 23; a sequence is not, so [] is reported at its bracket, column 20. When the text ends
  // there, the column stays on the last character: 1 for a lone 5, 0 for empty text.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"name":"a","name":"b","size":1})", "duplicate field `name` at line 1 column 20"},
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"size":1})", "missing field `name` at line 1 column 10"},
      {"{\n\"name\":\"a\"\n}", "missing field `size` at line 3 column 1"},
      {R"(["a"])", "invalid length 1, expected struct Pair with 2 elements at line 1 column 5"},
      {R"(["a",1,2])", "trailing characters at line 1 column 8"},
      {R"("a")", "invalid type: string \"a\", expected struct Pair at line 1 column 3"},
      {R"(5)", "invalid type: integer `5`, expected struct Pair at line 1 column 1"},
      {R"(null)", "invalid type: null, expected struct Pair at line 1 column 4"},
      {R"({"name":1,"size":1})",
       "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"name":"a","size":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"name":"a","size":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
      {R"({"name":"a","size":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 23"},
      {R"({"name":"a","size":[]})", "invalid type: sequence, expected u64 at line 1 column 20"},
      {R"({"name":"a","size":01})", "invalid number at line 1 column 20"},
      {R"({"name":"a","size":1} {})", "trailing characters at line 1 column 23"},
      {R"({"name":"a","size":1,})", "trailing comma at line 1 column 22"},
      {R"({"name":"a" "size":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"name\":\"\x01\",\"size\":1}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {"{\"name\":\"\xC3\",\"size\":1}", "invalid unicode code point at line 1 column 10"},
      {R"({"name":"\ud800","size":1})", "lone leading surrogate in hex escape at line 1 column 16"},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(read_pair(text), expected) << text;
}

TEST(StrictJson, DeepNestingIsRefusedNotRecursedInto) {
  const std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Only the start is compared, so the position is left open. The nesting sits under an unknown
  // key, so it is the skipping of values that has to stop.
  EXPECT_EQ(read_pair(deep).rfind("recursion limit exceeded", 0), 0u);
}

}  // namespace
}  // namespace nyra::driver_installer::internal
