#pragma once
// Every way pavix writes text inside another text: a JSON string, a
// single-quoted script string, HTML, and a line of standard error. Each form
// touches only what its container needs; everything else passes unchanged.
#include <string>
#include <string_view>

namespace pavix {

// Appends `text` as a quoted JSON string: only the quote, the backslash and
// U+0000..U+001F are escaped; everything else is raw UTF-8.
void append_json_string(std::string& out, std::string_view text);

// For the inside of a single-quoted script string in a reply script:
// backslash and single quote escaped, nothing else (control characters and
// non-ASCII pass through).
std::string escape_text(std::string_view text);
// As escape_text, and line feed / carriage return written as \n and \r.
std::string escape_data(std::string_view text);

// `text` as a single-quoted script string literal that gives back exactly
// `text` and holds no quote, &, <, > or line break, so it may stand in an
// HTML attribute or a script element as it is.
std::string js_string_literal(std::string_view text);

// Escapes &, <, >, " and ' as HTML entities.
std::string escape_html(std::string_view text);

// Outside text (a page's message, an action name, a console text, a path)
// inside a line of standard error. What could end the line or reach a
// terminal as a command becomes a visible escape: line feed, carriage
// return, tab and NUL as \n \r \t \0; the other C0 controls, DEL, the C1
// controls and U+2028/U+2029 as \u{hex}; bytes that are not UTF-8 as
// \x{hex}. Backslashes and quotes are left alone, so a JSON text stays
// readable as JSON.
void append_diagnostic_text(std::string& out, std::string_view text);
std::string diagnostic_text(std::string_view text);

// As diagnostic_text, between double quotes, with the quote and the
// backslash escaped too: the form for a path or a label that must read back
// unambiguously.
std::string diagnostic_quoted(std::string_view text);

}  // namespace pavix
