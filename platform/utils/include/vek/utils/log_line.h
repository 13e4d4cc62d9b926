#pragma once

// A line of the log as the logging library writes it, and read back: the format and its parser
// side by side (formattedLine is the one the library writes with), so that whoever reads the log (a tool, a
// test) reads what the library writes.
//
//   "2024-05-06 07:08:09.123 TRACE   vca_metadata_plugin [1234] [10.0.0.5:80] text"
//
// The local time to the millisecond; the level's name (or number) padded to seven characters
// and a blank; the tag; the writing thread in brackets; the context in brackets when the line
// is about one object (a camera's address, which may hold brackets itself: "[::1]:80"), or
// empty brackets when it is about none and its text starts with a bracket; the text. Control characters and
// bytes that are not UTF-8 are escaped in the tag, the context and the text, so that the line ends at its one
// line feed.

#include <optional>
#include <string>
#include <string_view>

namespace vek::utils::log {

// The line that the library writes for a statement of `level` under `tag`, now, on this thread,
// about `context` (empty: none), ending in "\n".
std::string formattedLine(int level, std::string_view tag, std::string_view context, std::string_view text);

struct LineFields
{
    int level = 0;
    long thread = 0;
    std::string_view tag;
    std::string_view context; //< Empty when the line is about no object in particular.
    std::string_view text; //< As written: control characters and bytes that are not UTF-8 escaped.
};

// The fields of a line as formattedLine writes it, without its line feed; nullopt when `line`
// does not have that form. The views point into `line`.
std::optional<LineFields> parseFormattedLine(std::string_view line);

} // namespace vek::utils::log
