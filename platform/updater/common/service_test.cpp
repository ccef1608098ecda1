/*
 * Checks the protocol functions on plain strings, without a network: version parsing and
 * precedence, endpoint filling, Content-Length values and the answer to a check. The accepted
 * inputs are set beside near misses that must be refused, so loosening a parser shows up here. The
 * helper version() feeds the ordering and answer tests, which therefore depend on parse_semver
 * working.
 */
#include "platform/updater/common/service.h"

#include <gtest/gtest.h>

namespace nyra::updater {
namespace {

// A text that does not parse fails the test but still yields 0.0.0, so the remaining comparisons
// run.
SemVer version(std::string_view text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(SemVer{});
}

TEST(SemVerTest, ParsesOnlySemanticVersions) {
  for (const auto* text :
       {"0.1.11", "1.0.0-alpha.1", "1.0.0+build.5", "1.0.0-rc.1+x-y", "10.20.30"}) {
    EXPECT_TRUE(parse_semver(text)) << text;
  }
  // "-1.2.3" is refused for its core: everything after the dash is taken as pre-release, and an
  // empty core has one part instead of three. The last entry has the right shape but its major
  // number exceeds 64 bits.
  for (const auto* text :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
        "1.2.x", " 1.2.3", "1.2.3 ", "-1.2.3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(text)) << text;
  }
}

TEST(SemVerTest, OrdersByPrecedence) {
  // Each version ranks below the next.
  const char* ascending[] = {"0.1.9",         "0.1.11",           "0.2.0-alpha",
                             "0.2.0-alpha.1", "0.2.0-alpha.beta", "0.2.0-beta",
                             "0.2.0-beta.2",  "0.2.0-beta.11",    "0.2.0-rc.1",
                             "0.2.0",         "0.10.0",           "1.0.0"};
  // Each pair of neighbours is compared both ways round, so a comparison that is right in one
  // direction only is caught. 0.1.9 before 0.1.11 and beta.2 before beta.11 would fail if numbers
  // were compared as text.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_TRUE(compare(version(ascending[i]), version(ascending[i + 1])) < 0)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare(version(ascending[i + 1]), version(ascending[i])) > 0);
  }
  EXPECT_TRUE(compare(version("1.0.0+a"), version("1.0.0+b")) == 0);  // build metadata is ignored
}

// Besides both spellings of a variable, the cases cover lower-case hex digits, a value whose "+"
// and "/" must be encoded, and unknown or unclosed variables that stay untouched.
TEST(EndpointTest, FillsPlainAndEncodedVariables) {
  struct Case {
    const char* endpoint;
    const char* version;
    const char* filled;
  } cases[] = {
      {"https://u.example/api/products/nyra-nc/updater/{{target}}/{{arch}}/{{current_version}}",
       "0.1.11", "https://u.example/api/products/nyra-nc/updater/linux/x86_64/0.1.11"},
      {"https://u.example/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d?v=%7B%7Bcurrent_version%7D%7D",
       "0.1.11", "https://u.example/linux/x86_64?v=0.1.11"},
      {"https://u.example/{{current_version}}", "1.0.0+a/b", "https://u.example/1.0.0%2Ba%2Fb"},
      {"https://u.example/{{other}}/{{target", "0.1.11", "https://u.example/{{other}}/{{target"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fill_endpoint(c.endpoint, "linux", "x86_64", c.version), c.filled) << c.endpoint;
  }
}

TEST(ContentLengthTest, OnlyPlainDecimalDigits) {
  EXPECT_EQ(parse_content_length(" 1048576\r\n"), 1048576u);
  EXPECT_EQ(parse_content_length("0"), 0u);
  // The largest 64-bit value is accepted; the list below holds the same number plus one, which
  // must be refused instead of wrapping to 0.
  EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615ull);
  for (const auto* value :
       {"", " \r\n", "-1", "+5", "1e6", "0x10", "12 34", "12abc", "18446744073709551616", "5, 5"}) {
    EXPECT_FALSE(parse_content_length(value)) << value;
  }
}

TEST(CheckAnswerTest, NoUpdateUpdateOrFailure) {
  const auto current = version("0.1.11");
  // Binds the running version 0.1.11, against which the offers below are judged.
  const auto update = [&](long status, std::string_view body) {
    return parse_check_answer(status, body, current);
  };
  const std::string full =
      R"({"version":"0.2.0","notes":"Fixes","url":"https://u.example/p","signature":"c2ln"})";

  auto offered = update(200, full);
  // The first operand tells that the check succeeded, the second that it carries an update;
  // dereferencing without both would be undefined.
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ((*offered)->version, "0.2.0");
  EXPECT_EQ((*offered)->notes, "Fixes");
  EXPECT_EQ((*offered)->url, "https://u.example/p");
  EXPECT_EQ((*offered)->signature, "c2ln");

  for (const auto* body :
       {R"({"version":"0.2.0","url":"https://u","signature":"s"})",
        R"({"version":"0.2.0","notes":null,"url":"https://u","signature":"s"})"}) {
    auto no_notes = update(200, body);
    ASSERT_TRUE(no_notes && *no_notes) << body;
    EXPECT_EQ((*no_notes)->notes, std::nullopt);
  }

  // No update.
  EXPECT_EQ(update(204, ""), std::nullopt);
  // The same version, a lower patch number (2 is below 11) and a pre-release of the running
  // version are all valid answers without an update. Comparing with nullopt also tells them from
  // failures, since a failed result does not equal it.
  EXPECT_EQ(update(200, R"({"version":"0.1.11","url":"https://u","signature":"s"})"), std::nullopt);
  EXPECT_EQ(update(200, R"({"version":"0.1.2","url":"https://u","signature":"s"})"), std::nullopt);
  EXPECT_EQ(update(200, R"({"version":"0.1.11-rc.1","url":"https://u","signature":"s"})"),
            std::nullopt);

  // Failures.
  const struct {
    long status;
    const char* body;
  } failures[] = {
      {404, ""},
      {500, full.c_str()},
      {201, full.c_str()},
      {200, ""},
      {200, "{"},
      {200, "[]"},
      {200, R"({"version":"0.2.0","signature":"s"})"},
      {200, R"({"version":"0.2.0","url":"https://u"})"},
      {200, R"({"url":"https://u","signature":"s"})"},
      {200, R"({"version":"0.2","url":"https://u","signature":"s"})"},
      {200, R"({"version":"v0.2.0","url":"https://u","signature":"s"})"},
      {200, R"({"version":2,"url":"https://u","signature":"s"})"},
      {200, R"({"version":"0.2.0","notes":5,"url":"https://u","signature":"s"})"},
  };
  // The entries with status 500 and 201 carry a complete, valid body, which shows that the status
  // decides before the body is read.
  for (const auto& f : failures) {
    EXPECT_FALSE(update(f.status, f.body)) << f.status << " " << f.body;
  }
}

}  // namespace
}  // namespace nyra::updater
