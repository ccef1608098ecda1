/*
 * Runs the reader over a table of short texts and compares both the flattened entries, in order,
 * and the reported line. Cases with an error still list the entries read after it.
 */
#include "deepfilter/internal/ini_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nyra::deepfilter {
namespace {

// An entry outside any section starts with "/", and error_line 0 means no error.
struct IniCase {
  const char* why;
  std::string text;
  std::vector<std::string> entries;  // "section/key=value"
  std::size_t error_line;
};

TEST(IniReader, ReadsTheConfigurationForms) {
  // Line numbers count from 1 and include blank and comment lines. An unclosed "[df" leaves the
  // section as it was, so its key is reported as "/k=v".
  const std::vector<IniCase> cases = {
      {"sections, blanks around the sign, an empty value",
       "[train]\nmodel = deepfilternet3\ndevice = \n\n[df]\nsr = 48000\n",
       {"train/model=deepfilternet3", "train/device=", "df/sr=48000"},
       0},
      {"Windows line ends and a byte-order mark",
       "\xEF\xBB\xBF[df]\r\nsr = 48000\r\n",
       {"df/sr=48000"},
       0},
      {"comment lines and a comment after a value",
       "; top\n[df]\n# note\nsr = 1 ; one\n",
       {"df/sr=1"},
       0},
      {"a semicolon inside a value is kept", "[a]\nk = x;y\n", {"a/k=x;y"}, 0},
      {"a colon separates too; the first sign wins", "[a]\nk: v=w\n", {"a/k=v=w"}, 0},
      {"an indented line continues the last key",
       "[a]\nk = one\n  two\n",
       {"a/k=one", "a/k=two"},
       0},
      {"keys before any section", "k = v\n", {"/k=v"}, 0},
      {"no final line end", "[a]\nk = v", {"a/k=v"}, 0},
      {"a line without a sign is the error, the rest is read",
       "[df]\nno equals sign here\nk = v\n",
       {"df/k=v"},
       2},
      {"an unclosed section", "[df\nk = v\n", {"/k=v"}, 1},
      {"the first of two errors", "[a]\nbad\nworse\n", {}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    const std::size_t error = read_ini(
        c.text, [&](std::string_view section, std::string_view key, std::string_view value) {
          // Copies the three views into one string, since they may not outlive the call.
          seen.push_back(std::string(section) + "/" + std::string(key) + "=" + std::string(value));
        });
    EXPECT_EQ(seen, c.entries) << c.why;
    EXPECT_EQ(error, c.error_line) << c.why;
  }
}

}  // namespace
}  // namespace nyra::deepfilter
