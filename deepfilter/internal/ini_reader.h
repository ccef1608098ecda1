// Reading the INI text of the model archive's configuration: "[section]" lines, "key = value" (or
// "key: value") lines, blank lines and comment lines (";" or "#" first, or ";" after a blank
// inside a value). A line that starts with a blank continues the previous key with another value.
// Names and values lose their surrounding blanks; a byte-order mark at the start is skipped.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace nyra::deepfilter {

using IniEntry =
    std::function<void(std::string_view section, std::string_view key, std::string_view value)>;

// Calls `entry` for every value in order and returns 0, or the number (from 1) of the first line
// that is not INI; the lines after it are still read. Thread: any; real-time safe: no.
std::size_t read_ini(std::string_view text, const IniEntry& entry);

}  // namespace nyra::deepfilter
