/*
 * Answers local-scheme requests from the files of one folder in two steps. prepare_local_content
 * decodes the URL into a relative path, joins it to the folder, refuses paths that could leave it,
 * and picks a fallback page for route-like paths, all without opening a file. read_local_content
 * then opens the file, checks through the open descriptor that it really lies inside the folder,
 * and fills status, body and headers, honouring at most one byte range. Any failure becomes a
 * plain-text 404 that names the joined path.
 */
#include "webview/local_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/diagnostics.hpp"
#include "base/posix_io.hpp"
#include "base/text_escape.hpp"
#include "base/unicode_text.hpp"

namespace pavix {
namespace {

// The 404 body is this prefix followed by the joined path.
constexpr std::string_view kNotFoundPrefix = "404 Not Found: ";

// Returns -1 for anything that is not a hex digit, so percent_decode can keep such a "%" as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of the file an open descriptor names, every link resolved;
// empty when it cannot be told.
std::string opened_path(int fd) {
  // readlink on the procfs entry gives the descriptor's real path. If procfs cannot be read, the
  // result is empty and opened_inside refuses the file.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(4096, '\0');
  // readlink neither adds a NUL nor reports truncation, so a result that fills the buffer may be
  // cut short. Only a result shorter than the buffer proves the path is complete; otherwise the
  // buffer doubles and the call is retried.
  for (;;) {
    const ssize_t got = ::readlink(link.c_str(), target.data(), target.size());
    if (got < 0) return {};
    if (static_cast<std::size_t>(got) < target.size()) {
      target.resize(static_cast<std::size_t>(got));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// True when the opened file lies inside the folder once every symbolic link
// on the way is resolved. Checked on the descriptor, after opening, so that
// a link swapped in between a check and the open cannot lead out.
bool opened_inside(int fd, const std::string& root) {
  // The root is resolved too, so both sides of the comparison are real paths and a root that is
  // itself a link still matches.
  std::error_code ec;
  const std::string real_root = std::filesystem::canonical(root, ec).string();
  if (ec || real_root.empty()) return false;
  const std::string real_file = opened_path(fd);
  if (real_file.empty()) return false;
  // For "/" the separator check below would require "//", so any absolute path counts as inside.
  if (real_root == "/") return real_file.starts_with('/');
  // Requiring '/' right after the prefix keeps root "/srv/app" from accepting "/srv/app2/x". The
  // root itself, being no longer than the root, is refused.
  return real_file.size() > real_root.size() && real_file.starts_with(real_root) &&
         real_file[real_root.size()] == '/';
}

// Reads `length` bytes from `offset`, or up to the end of a file that shrank
// meanwhile; a file that grew is read to the length asked for.
bool read_span(int fd, unsigned long long offset, std::size_t length, std::string& out) {
  // If a file shrank, the result is shorter than asked. For example, 10 bytes asked with only 4
  // left gives a 4-byte `out`.
  out.resize(length);
  std::size_t used = 0;
  while (used < length) {
    ssize_t got;
    do {
      // pread leaves the file offset alone and is retried when a signal interrupts it.
      got = ::pread(fd, out.data() + used, length - used, static_cast<off_t>(offset + used));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return false;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  out.resize(used);
  return true;
}

// Reads a regular file whole. Anything else (a folder, a FIFO, a device) is
// a failure, so that no request can block the window or read forever.
bool read_regular_file(int fd, std::string& out) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  // Sized from the file up front: usually one read fills the buffer and one
  // more sees the end. A file that grows meanwhile is read to its new end.
  out.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    // When a growing file fills the buffer, it doubles before the next read.
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t got = read_some(fd, out.data() + used, out.size() - used);
    if (got < 0) return false;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  out.resize(used);
  return true;
}

UniqueFd open_regular_file(const std::string& path, unsigned long long& size) {
  UniqueFd file;
  do {
    // O_NONBLOCK keeps opening a FIFO that has no writer from blocking, and O_NOCTTY keeps a
    // terminal from becoming the controlling terminal. An open interrupted by a signal is retried.
    file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  } while (!file && errno == EINTR);
  if (!file) return file;
  struct stat info {};
  // The size and the type come from the same descriptor that will be read, so a file swapped after
  // the open changes nothing.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
  size = static_cast<unsigned long long>(info.st_size);
  return file;
}

std::string content_range(const ByteRange& range, unsigned long long size) {
  if (range.kind == ByteRange::Kind::Unsatisfiable) return "bytes */" + std::to_string(size);
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
         std::to_string(size);
}

// Fills status, body and headers from the open file. A file too large for
// memory is a read failure like any other, not an exception escaping the
// thread that answers the request.
bool answer_from(int fd, unsigned long long size, std::string_view range_header,
                 LocalResponse& response) {
  const ByteRange range = byte_range_for(range_header, size);
  // Added before the outcome is known; answer_with_file trims it away again on failure.
  response.headers.emplace_back("Accept-Ranges", "bytes");
  try {
    switch (range.kind) {
      case ByteRange::Kind::Whole:
        response.status = 200;
        return read_regular_file(fd, response.body);
      case ByteRange::Kind::Unsatisfiable:
        response.status = 416;
        response.body.clear();
        response.headers.emplace_back("Content-Range", content_range(range, size));
        return true;
      case ByteRange::Kind::Part:
        response.status = 206;
        // An inclusive range of 0-99 asks for 100 bytes.
        if (!read_span(fd, range.first, static_cast<std::size_t>(range.last - range.first + 1),
                       response.body)) {
          return false;
        }
        // The header reports the bytes actually read. If 100-199 was asked and only 50 bytes
        // remained, it says "bytes 100-149/" followed by the size from fstat.
        response.headers.emplace_back(
            "Content-Range",
            content_range({ByteRange::Kind::Part, range.first,
                           range.first + (response.body.empty() ? 0 : response.body.size() - 1)},
                          size));
        // A file that shrank below `first` reads nothing, and that counts as a failure, so the
        // answer is a 404.
        return !response.body.empty();
    }
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Swapping with an empty string frees whatever part of a body was allocated before the failure.
  std::string().swap(response.body);
  return false;
}

bool parse_number(std::string_view text, unsigned long long& value) {
  // At most 19 digits, so value * 10 + digit cannot overflow an unsigned long long.
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string_view without_fragment(std::string_view url) {
  return url.substr(0, url.find('#'));
}

std::string_view without_query(std::string_view url) {
  return url.substr(0, url.find_first_of("?#"));
}

// Traces for a 1000-byte file: "bytes=-500" gives Part 500-999, "bytes=900-" gives 900-999,
// "bytes=0-5000" is clipped to 0-999, "bytes=1000-" is Unsatisfiable, and "bytes=5-2" or
// "bytes=0-1,5-6" mean the whole file.
ByteRange byte_range_for(std::string_view header, unsigned long long size) {
  header = trimmed(header);
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return {};
  const std::string_view spec = trimmed(header.substr(kUnit.size()));
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return {};
  const std::string_view from = trimmed(spec.substr(0, dash));
  const std::string_view to = trimmed(spec.substr(dash + 1));
  unsigned long long first = 0, last = 0;
  if (from.empty()) {
    // The last n bytes.
    if (!parse_number(to, last)) return {};
    // A suffix of zero, or any suffix of an empty file, has no byte to name. A suffix longer than
    // the file starts at byte 0.
    if (last == 0 || size == 0) return {ByteRange::Kind::Unsatisfiable};
    return {ByteRange::Kind::Part, size - std::min(last, size), size - 1};
  }
  if (!parse_number(from, first)) return {};
  if (to.empty()) {
    // With size 0, `last` is 0 and the check below makes the range unsatisfiable.
    last = size == 0 ? 0 : size - 1;
  } else if (!parse_number(to, last) || last < first) {
    return {};
  }
  if (first >= size) return {ByteRange::Kind::Unsatisfiable};
  return {ByteRange::Kind::Part, first, std::min(last, size - 1)};
}

std::string_view local_relative_path(std::string_view url) {
  if (url.starts_with(kLocalSchemePrefix)) return url.substr(kLocalSchemePrefix.size());
  return kLocalIndexFile;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // The raw byte goes through UTF-8 decoding afterwards, so a lone "%FF" ends up as U+FFFD.
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return decode_utf8_lossy(bytes.data(), bytes.size());
}

bool is_refused_local_path(std::string_view decoded) {
  if (decoded.empty()) return false;
  // A leading separator makes the join absolute, and a ':' covers drive-letter and scheme-like
  // names.
  if (decoded.front() == '/' || decoded.front() == '\\') return true;
  if (decoded.find(':') != std::string_view::npos) return true;
  if (decoded.find('\0') != std::string_view::npos) return true;
  std::size_t start = 0;
  for (;;) {
    // Segments split on either separator: "a/../b" and "a\..\b" are refused, while "a..b" and
    // "..." pass.
    const std::size_t end = decoded.find_first_of("/\\", start);
    const std::string_view segment =
        decoded.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// For example, "users/42" and "docs/" are routes, while "app.js" is not. An empty path also counts
// as a route.
bool names_a_route(std::string_view decoded) {
  const std::size_t slash = decoded.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? decoded : decoded.substr(slash + 1);
  return last.find('.') == std::string_view::npos;
}

std::string content_type_for(std::string_view path) {
  // Only the last dot of the whole path counts: "archive.tar.gz" gives "gz". "Makefile" uses the
  // whole name, and "v1.2/readme" gives "2/readme"; neither matches, so both get octet-stream.
  const std::size_t dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  std::string lower(ext);
  // Lowers ASCII letters only, so "PNG" matches "png".
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  struct Type {
    std::string_view extension;
    std::string_view type;
    bool text;  // read by the web view as UTF-8 text
  };
  static constexpr std::array<Type, 43> kTypes{{
      {"html", "text/html", true},
      {"htm", "text/html", true},
      {"xhtml", "application/xhtml+xml", true},
      {"js", "text/javascript", true},
      {"mjs", "text/javascript", true},
      {"cjs", "text/javascript", true},
      {"css", "text/css", true},
      {"json", "application/json", true},
      {"jsonc", "application/json", true},
      {"map", "application/json", true},
      {"webmanifest", "application/manifest+json", true},
      {"txt", "text/plain", true},
      {"md", "text/markdown", true},
      {"csv", "text/csv", true},
      {"tsv", "text/tab-separated-values", true},
      {"xml", "application/xml", true},
      {"ts", "text/typescript", true},
      {"svg", "image/svg+xml", true},
      {"wasm", "application/wasm", false},
      {"png", "image/png", false},
      {"jpg", "image/jpeg", false},
      {"jpeg", "image/jpeg", false},
      {"gif", "image/gif", false},
      {"webp", "image/webp", false},
      {"avif", "image/avif", false},
      {"bmp", "image/bmp", false},
      {"ico", "image/x-icon", false},
      {"woff", "font/woff", false},
      {"woff2", "font/woff2", false},
      {"ttf", "font/ttf", false},
      {"otf", "font/otf", false},
      {"mp4", "video/mp4", false},
      {"m4v", "video/mp4", false},
      {"webm", "video/webm", false},
      {"ogv", "video/ogg", false},
      {"ogg", "audio/ogg", false},
      {"oga", "audio/ogg", false},
      {"opus", "audio/ogg", false},
      {"mp3", "audio/mpeg", false},
      {"m4a", "audio/mp4", false},
      {"wav", "audio/wav", false},
      {"flac", "audio/flac", false},
      {"pdf", "application/pdf", false},
  }};
  for (const Type& t : kTypes) {
    if (t.extension != lower) continue;
    std::string type(t.type);
    if (t.text) type += "; charset=utf-8";
    return type;
  }
  return "application/octet-stream";
}

LocalRequest prepare_local_content(const std::string& content_dir, std::string_view url,
                                   std::string_view range, std::string_view fallback) {
  // The query is cut before decoding, so "%3F" still reaches a file whose name holds "?".
  const std::string_view relative = local_relative_path(without_query(url));
  std::string decoded = percent_decode(relative);
  // Decided before the index file is appended, so the empty root and "docs/" count as routes and
  // may fall back.
  const bool route = !fallback.empty() && names_a_route(decoded);
  // A local web app is opened at its folder root and links to sub-folders
  // with a trailing "/": both mean that folder's index page.
  if (decoded.empty() || decoded.back() == '/') decoded += kLocalIndexFile;

  LocalRequest request;
  request.root = content_dir;
  request.range = range;
  request.content_type = content_type_for(decoded);
  // Joined even for refused paths, so the diagnostic line and the 404 body can name them.
  request.joined_path = (std::filesystem::path(content_dir) / decoded).string();
  request.refused = is_refused_local_path(decoded);
  // A refused path never gets a fallback, so it ends as a 404.
  if (route && !request.refused) {
    request.fallback_path = (std::filesystem::path(content_dir) / fallback).string();
    request.fallback_type = content_type_for(fallback);
  }

  if (diagnostics_on()) {
    std::string line = "Custom protocol: ";
    append_diagnostic_text(line, relative);
    line += " \xE2\x86\x92 ";
    line += diagnostic_quoted(request.joined_path);
    diag(line);
  }
  return request;
}

namespace {

bool answer_with_file(const std::string& path, const std::string& root, std::string_view range,
                      LocalResponse& response) {
  unsigned long long size = 0;
  const UniqueFd file = open_regular_file(path, size);
  if (file && opened_inside(file.get(), root) && answer_from(file.get(), size, range, response)) {
    return true;
  }
  // The first header is the origin header that read_local_content added before any attempt.
  // Trimming to it drops Accept-Ranges and Content-Range left by a failed try, so a fallback
  // starts clean.
  response.headers.resize(1);  // the origin alone
  return false;
}

}  // namespace

LocalResponse read_local_content(LocalRequest request) {
  LocalResponse response;
  response.content_type = std::move(request.content_type);
  response.joined_path = std::move(request.joined_path);
  // It must be the first header, since answer_with_file relies on that when it trims.
  response.headers.emplace_back("Access-Control-Allow-Origin", kLocalOrigin);
  if (request.refused) {
    // Never a fallback: a path that tries to leave the folder is no route.
  } else if (answer_with_file(response.joined_path, request.root, request.range, response)) {
    return response;
  } else if (!request.fallback_path.empty() &&
             answer_with_file(request.fallback_path, request.root, {}, response)) {
    response.content_type = std::move(request.fallback_type);
    return response;
  }
  // Also overwrites a 206 or 200 status and any partial body left by an attempt that failed after
  // setting them.
  response.status = 404;
  response.content_type = kNotFoundType;
  response.body = std::string(kNotFoundPrefix) + response.joined_path;
  return response;
}

std::optional<std::string> content_dir_problem(const std::string& content_dir) {
  // Opening it as a folder names every reason at once: ENOENT, ENOTDIR, EACCES.
  const UniqueFd folder(::open(content_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) return std::nullopt;
  // errno is saved before any string work can change it.
  const int error = errno;
  return "contentDir " + diagnostic_quoted(content_dir) + ": " + os_error_text(error);
}

LocalResponse serve_local_content(const std::string& content_dir, std::string_view url,
                                  std::string_view range, std::string_view fallback) {
  return read_local_content(prepare_local_content(content_dir, url, range, fallback));
}

}  // namespace pavix
