/*
 * Tests serve_local_content, which answers a request URL with a file under a content folder, and
 * its helpers percent_decode, content_type_for and byte_range_for. A fixture builds a scratch tree
 * for each test with a secret file beside the served folder. Whether that secret leaks shows
 * whether escapes through "..", backslashes, absolute paths or symbolic links are stopped. An
 * inotify watch confirms that refused paths open no file at all. Other cases cover the fallback
 * page for extensionless routes, byte ranges for media, the diagnostic line on standard error,
 * FIFOs and large files.
 */
#include "webview/local_content.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using pavix::LocalResponse;

namespace {

// Every served URL begins with this prefix; serve() appends the part after it.
const std::string HOST(pavix::kLocalSchemePrefix);
// The contents of the file outside the served folder; tests search response bodies for it to
// detect a leak.
const std::string SECRET = "top secret";

void write_file(const fs::path& path, const std::string& bytes) {
  // Missing parent folders are created first, so a nested name such as "Styles/App.CSS" is written
  // in one call. Binary mode keeps the bytes unchanged.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A scratch tree: <root>/secret.txt beside <root>/content, the served folder.
class LocalContent : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pavix-content-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so pattern becomes the new folder's path. The
    // ASSERT stops SetUp if the folder could not be made.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    content_ = root_ / "content";
    write_file(root_ / "secret.txt", SECRET);
    // The names cover spaces, '+', '%', an upper-case extension, names without an extension, a
    // dotted folder name, a subfolder with its own index, non-ASCII bytes and a literal '?'.
    // AnswersRequestsByPath decodes URLs onto each of them.
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"index.html", "<p>index</p>"},
             {"Styles/App.CSS", "body{}"},
             {"my page.html", "spaced"},
             {"a+b.txt", "plus"},
             {"100%.html", "percent"},
             {"app.js", "js"},
             {"README", "readme"},
             {"lib.old/data", "data"},
             {"sub/index.html", "<p>sub</p>"},
             {"sub/page.html", "page"},
             {"\xE2\x82\xAC.txt", "euro"},
             {"\xEF\xBF\xBD.txt", "replaced"},
             {"what?.txt", "question"},
         }) {
      write_file(content_ / name, bytes);
    }
  }
  // remove_all deletes the symbolic links that tests create rather than following them, so nothing
  // outside root_ is touched.
  void TearDown() override { fs::remove_all(root_); }

  LocalResponse serve(const std::string& rest) const {
    // Passes only the folder and the URL, so no Range header and no fallback page are involved.
    return pavix::serve_local_content(content_.string(), HOST + rest);
  }
  // The path a response is expected to report: the decoded name appended to the folder as written,
  // unnormalized, so "../settings" keeps its "..".
  std::string joined(const std::string& decoded) const { return (content_ / decoded).string(); }

  // What serving one request writes to standard error with diagnostics on.
  std::string diagnostics_of(const std::string& rest) {
    const char* old = std::getenv("PAVIX_DEBUG");
    // The old value is copied into a std::string before setenv runs, because setenv may invalidate
    // the pointer getenv returned.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("PAVIX_DEBUG", "1", 1);
    ::testing::internal::CaptureStderr();
    // Only the standard error written during this call is captured; the response itself is
    // discarded.
    serve(rest);
    std::string err = ::testing::internal::GetCapturedStderr();
    // Restores the caller's PAVIX_DEBUG, or removes it if it was unset, so later tests run without
    // diagnostics.
    if (saved) {
      ::setenv("PAVIX_DEBUG", saved->c_str(), 1);
    } else {
      ::unsetenv("PAVIX_DEBUG");
    }
    return err;
  }

  // root_ holds secret.txt and content_, so root_ is one level outside the served folder.
  fs::path root_;
  // The folder handed to serve_local_content.
  fs::path content_;
};

struct ServeCase {
  std::string url;           // full URL
  int status;
  std::string content_type;
  // Passed through joined(), both for the expected joined_path and, on a 404, for the path named
  // in the body.
  std::string file;          // decoded name under the folder (body source)
  std::string body;          // expected bytes for 200
};

TEST_F(LocalContent, AnswersRequestsByPath) {
  const std::string HTML = "text/html; charset=utf-8";
  const std::string JS = "text/javascript; charset=utf-8";
  const std::string TEXT = "text/plain; charset=utf-8";
  // A '+' stays a plus and is not read as a space. In "100%" no hex digits follow the '%', so it
  // is kept. "%FF" is an invalid byte, decoded to the replacement sequence that names the
  // "replaced" file. "what?.txt" is cut at the '?', so the lookup is for "what". "sub" without a
  // slash names a folder, not a file, and gives 404. "missing/" looks for missing/index.html.
  const std::vector<ServeCase> cases{
      {HOST + "index.html", 200, HTML, "index.html", "<p>index</p>"},
      // Only the scheme's own URLs name files; any other is the index.
      {"http://pavix.localhost/sub/", 200, HTML, "index.html", "<p>index</p>"},
      {"about:blank", 200, HTML, "index.html", "<p>index</p>"},
      {HOST, 200, HTML, "index.html", "<p>index</p>"},
      {HOST + "sub/", 200, HTML, "sub/index.html", "<p>sub</p>"},
      {HOST + "Styles/App.CSS", 200, "text/css; charset=utf-8", "Styles/App.CSS", "body{}"},
      {HOST + "my%20page.html", 200, HTML, "my page.html", "spaced"},
      {HOST + "a%2Bb.txt", 200, TEXT, "a+b.txt", "plus"},
      {HOST + "a+b.txt", 200, TEXT, "a+b.txt", "plus"},
      {HOST + "100%.html", 200, HTML, "100%.html", "percent"},
      {HOST + "README", 200, "application/octet-stream", "README", "readme"},
      {HOST + "lib.old/data", 200, "application/octet-stream", "lib.old/data", "data"},
      {HOST + "%E2%82%AC.txt", 200, TEXT, "\xE2\x82\xAC.txt", "euro"},
      {HOST + "%FF.txt", 200, TEXT, "\xEF\xBF\xBD.txt", "replaced"},
      // The fragment is a place in the document, not part of the file name.
      {HOST + "my%20page.html#top", 200, HTML, "my page.html", "spaced"},
      {HOST + "sub/#a#b", 200, HTML, "sub/index.html", "<p>sub</p>"},
      // A 404 is always the text page, whatever type the name suggests.
      {HOST + "missing.png", 404, TEXT, "missing.png", ""},
      // Neither is the query: cache-busting and app parameters read the file.
      {HOST + "app.js?v=2", 200, JS, "app.js", "js"},
      {HOST + "my%20page.html?a=1&b=/x#y?z", 200, HTML, "my page.html", "spaced"},
      {HOST + "sub/?page=2", 200, HTML, "sub/index.html", "<p>sub</p>"},
      {HOST + "?", 200, HTML, "index.html", "<p>index</p>"},
      // "%3F" is a "?" in the name itself.
      {HOST + "what%3F.txt?v=1", 200, TEXT, "what?.txt", "question"},
      {HOST + "what?.txt", 404, TEXT, "what", ""},
      {HOST + "sub", 404, TEXT, "sub", ""},
      {HOST + "missing/", 404, TEXT, "missing/index.html", ""},
  };
  for (const auto& c : cases) {
    // Labels every failed expectation in this iteration with the URL being tested.
    SCOPED_TRACE(c.url);
    const LocalResponse r = pavix::serve_local_content(content_.string(), c.url);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.content_type);
    EXPECT_EQ(r.joined_path, joined(c.file));
    // A 404 body names the joined path that was looked up, so the expected text is built from the
    // case's file.
    EXPECT_EQ(r.body, c.status == 200 ? c.body : "404 Not Found: " + joined(c.file));
    // Only the folder's own origin may read an answer, whatever it is.
    ASSERT_FALSE(r.headers.empty());
    // The origin header must come first, and for 404s as well as 200s.
    EXPECT_EQ(r.headers.front(),
              std::make_pair(std::string("Access-Control-Allow-Origin"), std::string("pavix://localhost")));
  }
}

// A history router's routes have no extension: missing, they get the app's
// page; a missing file with an extension, or a path that leaves the
// folder, stays a 404.
TEST_F(LocalContent, MissingRoutesFallBackToTheAppPage) {
  const std::string HTML = "text/html; charset=utf-8";
  const std::string TEXT = "text/plain; charset=utf-8";
  // The fallback page sits in a subfolder, which shows it is named relative to the content folder.
  write_file(content_ / "app/shell.html", "<p>shell</p>");
  struct Case {
    std::string rest;
    int status;
    std::string content_type;
    std::string body;
  };
  // "lib.old/route" has a dot only in a folder name, so it counts as extensionless and falls back.
  // "v1.2" ends in ".2" and stays a 404. "missing/" gets the page here, where it gave a 404
  // without a fallback. Files that exist, such as README, sub/ and app.js, are served as usual.
  // "..%2Fsettings" decodes to a path leaving the folder and never gets the page.
  const std::vector<Case> cases{
      {"settings", 200, HTML, "<p>shell</p>"},
      {"users/42?tab=1#top", 200, HTML, "<p>shell</p>"},
      {"lib.old/route", 200, HTML, "<p>shell</p>"},
      {"missing/", 200, HTML, "<p>shell</p>"},
      {"README", 200, "application/octet-stream", "readme"},
      {"sub/", 200, HTML, "<p>sub</p>"},
      {"app.js", 200, "text/javascript; charset=utf-8", "js"},
      {"missing.png", 404, TEXT, "404 Not Found: " + joined("missing.png")},
      {"v1.2", 404, TEXT, "404 Not Found: " + joined("v1.2")},
      {"..%2Fsettings", 404, TEXT, "404 Not Found: " + joined("../settings")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    // The empty third argument is the Range header; the fourth names the fallback page.
    const LocalResponse r =
        pavix::serve_local_content(content_.string(), HOST + c.rest, {}, "app/shell.html");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.content_type);
    EXPECT_EQ(r.body, c.body);
  }
  // A fallback that is itself missing leaves the 404.
  const LocalResponse gone =
      pavix::serve_local_content(content_.string(), HOST + "settings", {}, "gone.html");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.content_type, TEXT);
  EXPECT_EQ(gone.body, "404 Not Found: " + joined("settings"));
}

// Watches a folder for any file being opened in it.
class OpenWatch {
 public:
  explicit OpenWatch(const std::vector<fs::path>& dirs)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // IN_OPEN reports opens of files inside each watched folder. Watches do not reach into
    // subfolders, so each folder to observe is listed.
    for (const auto& d : dirs) ::inotify_add_watch(fd_, d.c_str(), IN_OPEN);
  }
  ~OpenWatch() { ::close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Names opened since the last call. Events are queued during open(), so
  // they are all there once the call under test has returned.
  std::vector<std::string> opened() {
    std::vector<std::string> names;
    // Aligned for inotify_event, so the records read into it can be accessed through that type.
    alignas(inotify_event) std::array<char, 4096> buf{};
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      // A failed read here means the queue is empty (EAGAIN), which ends the drain.
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + at);
        // A len of zero means the event names the watched folder itself; it is recorded as an
        // empty string.
        names.emplace_back(ev->len ? ev->name : "");
        // Each record is a header followed by len bytes of padded name, so the next one starts
        // sizeof(inotify_event) + len further on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return names;
  }

 private:
  int fd_;
};

TEST_F(LocalContent, RefusesEscapingPathsWithoutOpeningAnything) {
  // Every refused path names a real file here, so refusal is the only thing
  // that can keep it from being served.
  for (const std::string bait : {"..\\secret.txt", "\\\\server\\share\\x.txt",
                                 "C:\\Windows\\win.ini", "sub\\..\\page.html"}) {
    // A backslash is an ordinary name character here, so each bait is a single file directly in
    // content_ whose name equals what the matching request decodes to.
    write_file(content_ / bait, "bait");
  }
  // The list covers encoded backslashes, ".." both plain and percent-encoded, a ".." that climbs
  // past the folder after entering sub, an encoded NUL before a second extension, and an encoded
  // leading slash. In the last entry, substr(1) drops the path's own '/' because "%2F" supplies
  // it, so the decoded name is secret.txt's absolute path.
  const std::vector<std::string> refused{
      "..%5Csecret.txt",
      "%2E%2E%5Csecret.txt",
      "%5C%5Cserver%5Cshare%5Cx.txt",
      "C:%5CWindows%5Cwin.ini",
      "sub%5C..%5Cpage.html",
      "../secret.txt",
      "%2E%2E/secret.txt",
      "sub/../../secret.txt",
      "sub/%2E%2E",
      "index.html%00.png",
      "%2F" + (root_ / "secret.txt").string().substr(1),
  };
  // root_ is watched too, since that is where secret.txt lives.
  OpenWatch watch({root_, content_, content_ / "sub"});
  for (const auto& rest : refused) {
    SCOPED_TRACE(rest);
    const LocalResponse r = serve(rest);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 Not Found: " + r.joined_path);
    // opened() drains the queue after every request, so each request's opens are checked on their
    // own.
    EXPECT_EQ(watch.opened(), std::vector<std::string>{});
  }
  // The watch does see an ordinary request open its file.
  EXPECT_EQ(serve("index.html").status, 200);
  // Shows the watch does report opens, so the empty lists above mean nothing was opened, not that
  // the watch was silent.
  EXPECT_EQ(watch.opened(), std::vector<std::string>{"index.html"});
}

TEST_F(LocalContent, RefusedPathJoinsLikeAnyOther) {
  // A refused path still reports its joined path and the text content type, like any 404.
  const LocalResponse r = serve("..%5Csecret.txt");
  EXPECT_EQ(r.joined_path, joined("..\\secret.txt"));
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
}

TEST_F(LocalContent, FifoAnswersNotFoundWithoutBlocking) {
  // Opening a FIFO for reading waits for a writer, so the test would hang if the request waited on
  // it. A returned 404 shows it neither waits nor serves the pipe.
  ASSERT_EQ(::mkfifo((content_ / "pipe.html").c_str(), 0600), 0);
  const LocalResponse r = serve("pipe.html");
  EXPECT_EQ(r.status, 404);
}

TEST_F(LocalContent, ReadsLargeFilesWhole) {
  // Five MiB plus 17 bytes, so the size is not a multiple of any power-of-two chunk size.
  std::string big(5 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, so a dropped or repeated chunk changes the body. For
  // example, i = 9 gives 279 % 251 = 28.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  write_file(content_ / "big.bin", big);
  const LocalResponse r = serve("big.bin");
  EXPECT_EQ(r.status, 200);
  // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print both five-megabyte strings.
  EXPECT_TRUE(r.body == big);
}

TEST_F(LocalContent, WritesDiagnosticLineWithUndecodedAndQuotedPaths) {
  const std::string arrow = " \xE2\x86\x92 ";
  const std::string bug = "\xF0\x9F\x90\x9B";
  // The logged path is the URL part as received, still percent-encoded, followed by the joined
  // path in quotes. Here "a%5Cb%20c.txt" decodes to a backslash and a space, and inside the quotes
  // the backslash is doubled.
  EXPECT_EQ(diagnostics_of("a%5Cb%20c.txt"), bug + " Custom protocol: a%5Cb%20c.txt" + arrow +
                                                 "\"" + content_.string() + "/a\\\\b c.txt\"\n");
  // The path comes from the page: a line feed, quote or control character in
  // it is escaped, so the request still writes exactly one line.
  EXPECT_EQ(diagnostics_of("a%0A%F0%9F%90%9B%20b%0D%09%22%00%01%7F.txt"),
            bug + " Custom protocol: a%0A%F0%9F%90%9B%20b%0D%09%22%00%01%7F.txt" + arrow + "\"" +
                content_.string() + "/a\\n" + bug + " b\\r\\t\\\"\\0\\u{1}\\u{7f}.txt\"\n");
}

TEST_F(LocalContent, AnswersByteRangesForMedia) {
  write_file(content_ / "clip.wav", "0123456789");
  const std::string url = HOST + "clip.wav";
  auto header = [](const LocalResponse& r, const std::string& name) {
    for (const auto& [n, v] : r.headers) {
      if (n == name) return v;
    }
    return std::string("(none)");
  };
  const LocalResponse whole = pavix::serve_local_content(content_.string(), url);
  EXPECT_EQ(whole.status, 200);
  // The whole-file answer advertises byte ranges so media players know they may ask for parts.
  EXPECT_EQ(header(whole, "Accept-Ranges"), "bytes");
  // "bytes=4-" on a 10-byte file gives first 4 and last 9, so the body is "456789" and the range
  // header reads "bytes 4-9/10".
  const LocalResponse part = pavix::serve_local_content(content_.string(), url, "bytes=4-");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "456789");
  EXPECT_EQ(part.content_type, "audio/wav");
  EXPECT_EQ(header(part, "Content-Range"), "bytes 4-9/10");
  // Start 10 equals the size, one past the last byte 9, so nothing can be sent. The answer is 416,
  // with "*" in place of the range.
  const LocalResponse beyond = pavix::serve_local_content(content_.string(), url, "bytes=10-");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(header(beyond, "Content-Range"), "bytes */10");
  // A missing file stays a 404 even when a range is asked for.
  EXPECT_EQ(pavix::serve_local_content(content_.string(), HOST + "none.wav", "bytes=0-").status, 404);
}

TEST_F(LocalContent, SymbolicLinksServeOnlyWhatLiesInside) {
  fs::create_directory_symlink(root_, content_ / "up");                  // the folder above
  fs::create_symlink(root_ / "secret.txt", content_ / "secret.txt");     // a file outside
  fs::create_symlink("../secret.txt", content_ / "sub" / "rel.txt");    // relative, still outside
  fs::create_symlink("page.html", content_ / "sub" / "alias.html");     // inside
  fs::create_directory_symlink(content_ / "sub", content_ / "again");   // absolute, inside
  fs::create_symlink("../content/index.html", content_ / "round.html");  // out and back in
  // "up/content/../secret.txt" passes through the "up" link and then steps out of content again,
  // so its target lies outside.
  for (const std::string rest : {"up/secret.txt", "secret.txt", "sub/rel.txt",
                                 "up/content/../secret.txt"}) {
    SCOPED_TRACE(rest);
    const LocalResponse r = serve(rest);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find(SECRET), std::string::npos);
  }
  EXPECT_EQ(serve("sub/alias.html").body, "page");
  EXPECT_EQ(serve("again/page.html").body, "page");
  EXPECT_EQ(serve("round.html").body, "<p>index</p>");
  // Leaves through "up" but comes back into content, so the resolved file lies inside and is
  // served.
  EXPECT_EQ(serve("up/content/index.html").body, "<p>index</p>");

  // A content folder given through a link is served as the folder it names.
  fs::create_directory_symlink(content_, root_ / "linked");
  // The folder argument itself is a link, and the link inside it is still judged against the
  // folder it resolves to.
  EXPECT_EQ(pavix::serve_local_content((root_ / "linked").string(), HOST + "sub/alias.html").body,
            "page");
}

TEST(PercentDecode, DecodesEscapesAndRepairsUtf8) {
  // "%2b" shows lower-case hex is accepted. "%%41" keeps the first '%', whose next character is
  // not hex, then decodes "%41" to the 'A' after it. "%4" and "%zz" are kept as written because
  // they lack two hex digits.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"my%20page", "my page"},
      {"a%2Bb%2b", "a+b+"},
      {"a+b", "a+b"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"%%41", "%A"},
      {"%C3%A9", "\xC3\xA9"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%FF", "\xEF\xBF\xBD"},
      // Truncated sequence: one replacement for the whole maximal subpart.
      {"%E2%82x", "\xEF\xBF\xBDx"},
      // Overlong and surrogate encodings: one replacement per byte.
      {"%C0%80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%F4%90%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(pavix::percent_decode(in), out) << in;
}

TEST(ContentType, ByLastDotOfWholePathIgnoringCase) {
  const std::string utf8 = "; charset=utf-8";
  // Text types carry the charset and binary ones do not. Only the last dot counts: "app.js.map" is
  // a .map file and "archive.tar.gz" a .gz file with no known type. "lib.old/data" shows that a
  // dot in a folder name does not give the file an extension.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"index.html", "text/html" + utf8},    {"Styles/App.CSS", "text/css" + utf8},
      {"old.HTM", "text/html" + utf8},       {"app.js", "text/javascript" + utf8},
      {"a/b.MJS", "text/javascript" + utf8}, {"data.json", "application/json" + utf8},
      {"x.jsonc", "application/json" + utf8}, {"app.js.map", "application/json" + utf8},
      {"notes.txt", "text/plain" + utf8},    {"feed.xml", "application/xml" + utf8},
      {"t.csv", "text/csv" + utf8},          {"README.md", "text/markdown" + utf8},
      {"site.webmanifest", "application/manifest+json" + utf8},
      {"icon.svg", "image/svg+xml" + utf8},  {"main.ts", "text/typescript" + utf8},
      {"a.png", "image/png"},         {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},       {"a.gif", "image/gif"},
      {"favicon.ico", "image/x-icon"},
      {"f.woff", "font/woff"},        {"font.WOFF2", "font/woff2"},
      {"f.ttf", "font/ttf"},          {"add.wasm", "application/wasm"},
      {"v.mp4", "video/mp4"},         {"v.webm", "video/webm"},
      {"a.ogg", "audio/ogg"},         {"a.mp3", "audio/mpeg"},
      {"a.wav", "audio/wav"},         {"doc.pdf", "application/pdf"},
      {"lib.old/data", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"html", "text/html" + utf8},  // no dot: the whole path is the extension
      {"archive.tar.gz", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(pavix::content_type_for(path), type) << path;
}

TEST(ByteRange, OneRangeOfTheFile) {
  using Kind = pavix::ByteRange::Kind;
  struct Case {
    const char* header;
    unsigned long long size;
    Kind kind;
    unsigned long long first, last;
  };
  // "bytes=-10" is a suffix: the last 10 of 100 bytes, 90 to 99. An end past the size is clamped,
  // so 90-500 gives 90-99. A suffix longer than the file gives the whole file as the part 0-99.
  // Spaces around the parts are allowed. "bytes=-0" asks for no bytes, and any range on an empty
  // file is unsatisfiable.
  for (const Case& c : std::vector<Case>{
           {"", 100, Kind::Whole, 0, 0},
           {"bytes=0-9", 100, Kind::Part, 0, 9},
           {"bytes=50-", 100, Kind::Part, 50, 99},
           {"bytes=90-500", 100, Kind::Part, 90, 99},
           {"bytes=-10", 100, Kind::Part, 90, 99},
           {"bytes=-500", 100, Kind::Part, 0, 99},
           {" bytes=5 - 6 ", 100, Kind::Part, 5, 6},
           {"bytes=100-", 100, Kind::Unsatisfiable, 0, 0},
           {"bytes=0-", 0, Kind::Unsatisfiable, 0, 0},
           {"bytes=-0", 100, Kind::Unsatisfiable, 0, 0},
           // Anything else is served whole, as a server that ignores it would.
           {"bytes=0-1,5-6", 100, Kind::Whole, 0, 0},
           {"bytes=9-1", 100, Kind::Whole, 0, 0},
           {"items=0-1", 100, Kind::Whole, 0, 0},
           {"bytes=x-1", 100, Kind::Whole, 0, 0},
           {"bytes=99999999999999999999-", 100, Kind::Whole, 0, 0},
       }) {
    SCOPED_TRACE(c.header);
    const pavix::ByteRange r = pavix::byte_range_for(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    // first and last are only checked for a Part.
    if (c.kind == Kind::Part) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

}  // namespace
