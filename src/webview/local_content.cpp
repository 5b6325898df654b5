#include "webview/local_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/diagnostics.hpp"
#include "base/posix_io.hpp"
#include "base/unicode_text.hpp"

namespace pavix {
namespace {

constexpr std::string_view kNotFoundPrefix = "404 Not Found: ";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a regular file whole. Anything else (a folder, a FIFO, a device) is
// a failure, so that no request can block the window or read forever.
bool read_regular_file(const std::string& path, std::string& out) {
  UniqueFd file;
  do {
    file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  } while (!file && errno == EINTR);
  if (!file) return false;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;

  // Sized from the file up front: usually one read fills the buffer and one
  // more sees the end. A file that grows meanwhile is read to its new end.
  out.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t got = read_some(file.get(), out.data() + used, out.size() - used);
    if (got < 0) return false;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  out.resize(used);
  return true;
}

// A file too large for memory is a read failure like any other, not an
// exception escaping the thread that answers the request.
bool read_whole(const std::string& path, std::string& out) {
  try {
    return read_regular_file(path, out);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  std::string().swap(out);
  return false;
}

// One character of a quoted path: backslash and quote escaped, control
// characters written as escapes so the line stays one line.
void append_quoted_char(std::string& out, char c) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  switch (c) {
    case '\\': out += "\\\\"; return;
    case '"': out += "\\\""; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  if (byte >= 0x20 && byte != 0x7F) {
    out += c;
    return;
  }
  out += "\\u{";
  if (byte >= 0x10) out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
  out += '}';
}

// Double quotes around the path, each backslash doubled. The path comes from
// the page, so a line feed in it must not split or forge a diagnostic line.
std::string quoted_path(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  out += '"';
  for (char c : path) append_quoted_char(out, c);
  out += '"';
  return out;
}

}  // namespace

std::string_view without_fragment(std::string_view url) {
  return url.substr(0, url.find('#'));
}

std::string_view local_relative_path(std::string_view url) {
  if (url.starts_with(kLocalHostPrefix)) return url.substr(kLocalHostPrefix.size());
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
  if (decoded.front() == '/' || decoded.front() == '\\') return true;
  if (decoded.find(':') != std::string_view::npos) return true;
  if (decoded.find('\0') != std::string_view::npos) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = decoded.find_first_of("/\\", start);
    const std::string_view segment =
        decoded.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

std::string content_type_for(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  std::string lower(ext);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> TYPES{{
      {"html", "text/html"},         {"htm", "text/html"},
      {"js", "text/javascript"},     {"mjs", "text/javascript"},
      {"css", "text/css"},           {"json", "application/json"},
      {"jsonc", "application/json"}, {"map", "application/json"},
      {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"svg", "image/svg+xml"},      {"ico", "image/x-icon"},
      {"woff", "font/woff"},         {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},           {"ts", "text/typescript"},
  }};
  for (const auto& [name, type] : TYPES) {
    if (name == lower) return std::string(type);
  }
  return "application/octet-stream";
}

LocalRequest prepare_local_content(const std::string& content_dir, std::string_view url) {
  const std::string_view relative = local_relative_path(without_fragment(url));
  std::string decoded = percent_decode(relative);
  // A local web app is opened at its folder root and links to sub-folders
  // with a trailing "/": both mean that folder's index page.
  if (decoded.empty() || decoded.back() == '/') decoded += kLocalIndexFile;

  LocalRequest request;
  request.content_type = content_type_for(decoded);
  request.joined_path = (std::filesystem::path(content_dir) / decoded).string();
  request.refused = is_refused_local_path(decoded);

  if (diagnostics_on()) {
    std::string line = "Custom protocol: ";
    line += relative;
    line += " \xE2\x86\x92 ";
    line += quoted_path(request.joined_path);
    diag(line);
  }
  return request;
}

LocalResponse read_local_content(LocalRequest request) {
  LocalResponse response;
  response.content_type = std::move(request.content_type);
  response.joined_path = std::move(request.joined_path);
  if (!request.refused && read_whole(response.joined_path, response.body)) {
    response.status = 200;
    return response;
  }
  response.status = 404;
  response.body = std::string(kNotFoundPrefix) + response.joined_path;
  return response;
}

LocalResponse serve_local_content(const std::string& content_dir, std::string_view url) {
  return read_local_content(prepare_local_content(content_dir, url));
}

}  // namespace pavix
