// Requests of the local content scheme with an arbitrary path. Decoding must
// turn "%XY" into bytes and give valid UTF-8 (checked against the stream
// decoder, a separate implementation); a path the containment rule lets
// through must stay inside the folder; a refused one must never be read; and
// no request may ever serve the file that sits next to the folder.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/unicode_text.hpp"
#include "bridge/stream.hpp"
#include "fuzz_check.hpp"
#include "webview/local_content.hpp"

namespace fs = std::filesystem;
using pavix::fuzz::require;

namespace {

constexpr std::string_view kSecret = "secret next to the folder";

struct Folder {
  fs::path base;  // holds root/ and the secret file beside it
  fs::path root;
};

const Folder& folder() {
  static const Folder made = [] {
    std::string pattern = (fs::temp_directory_path() / "pavix-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) pavix::fuzz::broken("cannot make a temporary folder");
    Folder f{pattern, fs::path(pattern) / "root"};
    fs::create_directories(f.root / "sub");
    std::ofstream(f.root / "index.html") << "index";
    std::ofstream(f.root / "sub" / "page.html") << "page";
    std::ofstream(f.root / "a+b.txt") << "plus";
    std::ofstream(f.base / "secret.txt") << kSecret;
    std::atexit([] { std::error_code ignored; fs::remove_all(folder().base, ignored); });
    return f;
  }();
  return made;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The bytes the percent signs stand for, before they are read as UTF-8.
std::string percent_bytes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && text.size() - i >= 3 && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool inside(const fs::path& root, const fs::path& joined) {
  const fs::path relative = joined.lexically_normal().lexically_relative(root.lexically_normal());
  return !relative.empty() && *relative.begin() != ".." && !relative.is_absolute();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path = pavix::fuzz::as_text(data, size);
  const std::string decoded = pavix::percent_decode(path);
  const std::string bytes = percent_bytes(path);
  require(decoded == pavix::decode_utf8_lossy(bytes.data(), bytes.size()),
          "percent decoding is the escaped bytes read as UTF-8", decoded);

  const Folder& f = folder();
  const std::string url = std::string(pavix::kLocalSchemePrefix) + std::string(path);
  require(pavix::local_relative_path(url) == path, "the relative path is the text after the host");
  const pavix::LocalResponse response = pavix::serve_local_content(f.root.string(), url);
  require(response.status == 200 || response.status == 404, "every request is answered 200 or 404");
  require(!response.content_type.empty(), "every answer has a content type");

  // The query and the fragment are never part of the file.
  const std::string served = pavix::percent_decode(pavix::without_query(path));
  if (pavix::is_refused_local_path(served)) {
    require(response.status == 404, "a refused path is never read", served);
  } else {
    require(inside(f.root, fs::path(response.joined_path)),
            "a path the containment rule lets through lies inside the folder",
            response.joined_path);
  }
  if (response.status == 200) {
    require(response.body != kSecret, "the file beside the folder is never served",
            response.joined_path);
    require(inside(f.root, fs::path(response.joined_path)), "only files inside the folder are read",
            response.joined_path);
  } else {
    require(response.body == "404 Not Found: " + response.joined_path,
            "a 404 answer names the joined path");
  }
  return 0;
}
