#pragma once

// Text that came from outside (a camera's rule names and event types, a cameras file, the
// plugin's log) made safe to print: nothing in it can steer a terminal (escape sequences, the
// bell, a carriage return over the line) or reorder what a reader sees (bidirectional-text
// controls). Well-formed text, "Zone Å" or "東門", stays as it is.

#include <string>
#include <string_view>

namespace vca_host {

// For a terminal: ASCII controls but the tab, DEL, C1 controls (U+0080..U+009F), the line and
// paragraph separators, the bidirectional-text controls (U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069) and bytes that are not UTF-8 are written "\xNN" byte by byte ("\n", "\r" for
// line breaks), as the logging library writes them.
std::string shownText(std::string_view text);

// The same characters in a JSON document (compact, as QJsonDocument writes it) written as JSON
// escapes ("\u202e"): they are inside its strings, since all else in it is ASCII. Control
// characters below U+0020 are escaped by the JSON writer itself.
std::string jsonShownText(std::string_view json);

} // namespace vca_host
