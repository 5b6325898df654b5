#pragma once
// Answers requests of the "pavix" scheme from the files of one local folder.
// Pure file-system code: the web view layer turns a LocalResponse into its
// own response object and adds the fixed cross-origin header.
#include <string>
#include <string_view>

#include "base/local_origin.hpp"

namespace pavix {

// The two URL forms under which the folder is reached: this one and
// kLocalSchemePrefix.
inline constexpr std::string_view kLocalHostPrefix = "http://pavix.localhost/";

// The file served for the folder root and for a path ending in "/".
inline constexpr std::string_view kLocalIndexFile = "index.html";

struct LocalResponse {
  int status = 404;              // 200 when the file was read, else 404
  std::string content_type;      // no charset parameter
  std::string body;              // file bytes, or "404 Not Found: " + joined_path
  std::string joined_path;       // content folder joined with the decoded path
};

// The URL up to its first "#": the web view hands the handler the fragment
// too, but it names a place inside the document, never part of the file.
std::string_view without_fragment(std::string_view url);

// The text after either URL prefix, query included; "index.html" for any
// other URL.
std::string_view local_relative_path(std::string_view url);

// "%XY" (two hex digits) becomes that byte, any other "%" and "+" stay as they
// are; the bytes are then read as UTF-8 with U+FFFD for invalid sequences.
std::string percent_decode(std::string_view text);

// True for a decoded path that could leave the folder or that the file
// system cannot name: a leading "/" or "\", a ":", a ".." segment (separated
// by "/" or "\"), or a NUL byte.
bool is_refused_local_path(std::string_view decoded);

// By the text after the last "." of the whole path (the whole path when it
// has none), compared in lower case.
std::string content_type_for(std::string_view path);

// What one request will read, decided before any file is touched.
struct LocalRequest {
  std::string joined_path;   // content folder joined with the decoded path
  std::string content_type;  // by the decoded path, for 200 and 404 alike
  bool refused = false;      // answered 404 without opening anything
};

// The part of a request that must run in order on the web view's thread:
// drops the fragment, decodes and joins the path, refuses paths that could leave the folder, and
// writes the diagnostic line for the request. Opens no file.
LocalRequest prepare_local_content(const std::string& content_dir, std::string_view url);

// Reads the prepared request's file whole; every failure is a 404. Touches
// nothing shared, so it may run on any thread.
LocalResponse read_local_content(LocalRequest request);

// One request, answered at once: prepare_local_content, then
// read_local_content.
LocalResponse serve_local_content(const std::string& content_dir, std::string_view url);

}  // namespace pavix
