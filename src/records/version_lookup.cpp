#include "records/version_lookup.hpp"

#include <system_error>

#include "base/posix_io.hpp"
#include "base/unicode_text.hpp"

namespace pavix {
namespace {

// A package file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxPackageBytes = 1 << 20;

// Read as a regular file only: a FIFO in its place must not hold up start-up.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path.string(), kMaxPackageBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(text).value();
}

// The first line holding the quoted word version, without its line ending.
std::optional<std::string_view> version_line(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find("\"version\"") != std::string_view::npos) return line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> version_in_package_text(std::string_view text) {
  auto line = version_line(text);
  if (!line) return std::nullopt;
  // Searching from the word's own closing quote lets `"version":` match at once.
  auto rest = line->substr(line->find("\"version\"") + 8);
  auto separator = rest.find("\":");
  if (separator == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(separator + 2);
  auto open = rest.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  auto close = rest.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(open + 1, close - open - 1));
}

std::optional<std::string> lookup_version_from(const std::filesystem::path& exe_dir) {
  for (const char* candidate :
       {"../../package.json", "../../../package.json", "../../../../package.json"}) {
    auto text = read_utf8_file(exe_dir / candidate);
    if (!text) continue;
    if (auto version = version_in_package_text(*text)) return version;
  }
  return std::nullopt;
}

std::optional<std::string> lookup_version() {
  auto exe_dir = executable_dir();
  if (!exe_dir) return std::nullopt;
  return lookup_version_from(*exe_dir);
}

std::string pavix_version() { return lookup_version().value_or(PAVIX_VERSION); }

}  // namespace pavix
