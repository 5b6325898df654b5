#pragma once
// Answers requests of the "pavix" scheme from the files of one local folder.
// Pure file-system code: the web view layer turns a LocalResponse into its
// own response object.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/local_origin.hpp"

namespace pavix {

// The file served for the folder root and for a path ending in "/".
inline constexpr std::string_view kLocalIndexFile = "index.html";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct LocalResponse {
  int status = 404;              // 200 or 206 when the file was read, 416 for a range
                                 // beyond its end, else 404
  std::string content_type;      // with "; charset=utf-8" for text types; kNotFoundType for 404
  std::string body;              // file bytes (the range asked for), or "404 Not Found: " + joined_path
  std::string joined_path;       // content folder joined with the decoded path
  HeaderList headers;            // besides the content type
};

// The URL up to its first "#": the web view hands the handler the fragment
// too, but it names a place inside the document, never part of the file.
std::string_view without_fragment(std::string_view url);

// The URL up to its first "?" or "#": neither the query nor the fragment is
// part of a file name ("%3F" reaches a file whose name holds a "?").
std::string_view without_query(std::string_view url);

// The text after kLocalSchemePrefix, query included; "index.html" for any
// other URL.
std::string_view local_relative_path(std::string_view url);

// "%XY" (two hex digits) becomes that byte, any other "%" and "+" stay as they
// are; the bytes are then read as UTF-8 with U+FFFD for invalid sequences.
std::string percent_decode(std::string_view text);

// True for a decoded path that could leave the folder or that the file
// system cannot name: a leading "/" or "\", a ":", a ".." segment (separated
// by "/" or "\"), or a NUL byte.
bool is_refused_local_path(std::string_view decoded);

// Every 404 is this text page, whatever the name asked for: a type taken
// from the name ("application/octet-stream" for "settings") is one the web
// view will not show, and the window would stay blank.
inline constexpr std::string_view kNotFoundType = "text/plain; charset=utf-8";

// True when the last segment of a decoded path has no "." (a route such as
// "settings" or "users/42", or a folder ending in "/"), the paths a history
// router owns and that may fall back to the app's own page.
bool names_a_route(std::string_view decoded);

// By the text after the last "." of the whole path (the whole path when it
// has none), compared in lower case. Text types carry "; charset=utf-8".
std::string content_type_for(std::string_view path);

// One byte range of a file of `size` bytes, from a Range header.
struct ByteRange {
  enum class Kind { Whole, Part, Unsatisfiable };
  Kind kind = Kind::Whole;
  unsigned long long first = 0;  // Part: first and last byte, both inclusive
  unsigned long long last = 0;
};

// "bytes=a-b", "bytes=a-" and "bytes=-n" name one part; a range starting at
// or beyond the end is unsatisfiable; no header, other units, several ranges
// or a header that does not parse mean the whole file.
ByteRange byte_range_for(std::string_view header, unsigned long long size);

// What one request will read, decided before any file is touched.
struct LocalRequest {
  std::string root;          // the content folder as given
  std::string joined_path;   // content folder joined with the decoded path
  std::string content_type;  // by the decoded path, for 200 and 404 alike
  std::string range;         // the request's Range header, empty when none
  bool refused = false;      // answered 404 without opening anything
  std::string fallback_path;  // served with 200 when the file is missing; empty when none
  std::string fallback_type;
};

// The part of a request that must run in order on the web view's thread:
// drops the query and the fragment, decodes and joins the path, refuses
// paths that could leave the folder, and writes the diagnostic line for the
// request. Opens no file. `fallback` (a path inside the folder, already
// checked with is_refused_local_path) is the page a missing route falls
// back to; empty for none.
LocalRequest prepare_local_content(const std::string& content_dir, std::string_view url,
                                   std::string_view range = {}, std::string_view fallback = {});

// Reads the prepared request's file (or the range asked for); every failure
// is a 404, unless the request has a fallback that can be read. A file reached through a symbolic link is served only when the
// file itself lies inside the content folder. Touches nothing shared, so it
// may run on any thread.
LocalResponse read_local_content(LocalRequest request);

// Why `content_dir` cannot be served, as `contentDir "<path>": <reason>`
// (missing, not a folder, not readable); nothing when it can. Every request
// to such a folder would be a 404, and a run that shows only that is no run.
std::optional<std::string> content_dir_problem(const std::string& content_dir);

// One request, answered at once: prepare_local_content, then
// read_local_content.
LocalResponse serve_local_content(const std::string& content_dir, std::string_view url,
                                  std::string_view range = {}, std::string_view fallback = {});

}  // namespace pavix
