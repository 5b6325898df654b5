/*
 * Tests the HTTP fetch call and the held-body buffer that hands a large response to the page in
 * parts. Fetch tests share one local test server, started on first use; fetch() calls http_fetch
 * with callback id "1", and the HttpFetch fixture stops a test if that server has no port. Results
 * are judged mostly by their error text, which usually begins with the target URL and a kind such
 * as "Bad URL" or "Connection Failed". The proxy and abort tests instead start the transfer with
 * start_http_fetch and wait for the first HttpFetchDone on a RecordingProxy's sink. The held-body
 * tests drive a HeldBody with add, read and end, the way a transfer and a page would.
 */
#include "bridge/held_body.hpp"
#include "bridge/http.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/posix_io.hpp"
#include "base/unicode_text.hpp"
#include "bridge/base64.hpp"
#include "bridge/operations.hpp"
#include "bridge/socket.hpp"
#include "http_test_server.hpp"
#include "loopback.hpp"
#include "recording_sink.hpp"
#include "test_ca.hpp"

namespace pavix {
namespace {

using namespace std::string_literals;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpTestServer;

// A function-local static starts the server on the first call and keeps it for the rest of the
// run, so every test that calls url() reaches the same server.
const HttpTestServer& server() {
  static const HttpTestServer instance;
  return instance;
}

std::string url(const std::string& path) { return server().url(path); }

// Defaults are a GET with an empty JSON object of headers and no body; a body is given as Base64
// text, as the method test shows.
HttpFetchDone fetch(const std::string& target, const std::string& method = "GET",
                    const std::string& headers = "{}", const std::string& body = "") {
  return http_fetch("1", target, method, headers, body);
}

// What the server saw of the request (its /echo answer).
json echoed(const HttpFetchDone& done) {
  EXPECT_EQ(done.error, std::nullopt);
  // Parsing without exceptions returns a discarded value for text that is not JSON, instead of
  // throwing from parse itself.
  return json::parse(done.body, nullptr, false);
}

::testing::AssertionResult starts_with(const std::optional<std::string>& error,
                                       const std::string& prefix) {
  // rfind with a start of 0 matches only at the first character, so this is a prefix test; a
  // missing error always fails and prints "(none)".
  if (error && error->rfind(prefix, 0) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error is \"" << error.value_or("(none)") << "\"";
}

class HttpFetch : public ::testing::Test {
 protected:
  // An assertion failing in SetUp skips the test body, so a server that never started gives one
  // clear message, not a cascade of connection errors.
  void SetUp() override { ASSERT_NE(server().port(), 0) << "test HTTP server did not start"; }
};

TEST_F(HttpFetch, ReturnsStatusReasonHeadersAndBody) {
  const HttpFetchDone done = fetch(url("/ok"));
  ASSERT_EQ(done.error, std::nullopt);
  EXPECT_EQ(done.callback_id, "1");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.status_text, "Fine Thanks");
  EXPECT_EQ(done.body, "ok");
  EXPECT_EQ(done.headers.at("content-type"), "text/plain");
  EXPECT_EQ(done.headers.at("content-length"), "2");
}

TEST_F(HttpFetch, AnswersThroughTheProxyFromItsOwnThread) {
  testing::RecordingProxy r;
  // The 1 is the document the call belongs to; the abort test shows FetchTable::find matching on
  // it.
  start_http_fetch("7", url("/ok"), "GET", "{}", "", 1, std::make_shared<FetchTable>(), {},
                   r.proxy);
  const auto done = r.sink->wait_for_first<HttpFetchDone>();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->callback_id, "7");
  EXPECT_EQ(done->body, "ok");
}

TEST_F(HttpFetch, SendsClientDefaultsUnlessThePageSetsThem) {
  const json defaults = echoed(fetch(url("/echo")))["headers"];
  // The echo lists each header name with an array of its values, so one sent value reads as a
  // one-element array.
  EXPECT_EQ(defaults["accept"], json({"*/*"}));
  EXPECT_EQ(defaults["accept-encoding"], json({"gzip"}));
  EXPECT_EQ(defaults["user-agent"], json({"pavix/" PAVIX_VERSION}));
  EXPECT_TRUE(defaults.contains("host"));

  const json page =
      echoed(fetch(url("/echo"), "GET",
                   R"({"ACCEPT":"text/html","accept-encoding":"identity",)"
                   R"("User-Agent":"mine","X-Empty":"","x-one":"1","X-ONE":"2"})"))["headers"];
  EXPECT_EQ(page["accept"], json({"text/html"}));
  EXPECT_EQ(page["accept-encoding"], json({"identity"}));
  EXPECT_EQ(page["user-agent"], json({"mine"}));
  EXPECT_EQ(page["x-empty"], json({""}));
  // "x-one" and "X-ONE" are one name, so the later one replaces the earlier and the server sees a
  // single value.
  EXPECT_EQ(page["x-one"].size(), 1u);  // names differing in case replace each other
}

TEST_F(HttpFetch, IgnoresHeadersTextThatIsNotAnObjectOfStrings) {
  // In the first case "X-A" is a valid string, yet it is still absent: one non-string member makes
  // the whole headers text ignored, just like text that is not JSON or an array.
  for (const char* headers : {R"({"X-A":"1","X-B":2})", "not json", R"(["X-A","1"])"}) {
    const json seen = echoed(fetch(url("/echo"), "GET", headers));
    EXPECT_FALSE(seen["headers"].contains("x-a")) << headers;
  }
}

TEST_F(HttpFetch, RefusesHeadersAndMethodsThatWouldSplitTheRequest) {
  const std::string target = url("/echo");
  EXPECT_EQ(fetch(target, "GET", R"({"X-A":"1\r\nX-B: 2"})").error,
            target + ": Bad Header: invalid value for header X-A");
  EXPECT_EQ(fetch(target, "GET", R"({"X A":"1"})").error,
            target + ": Bad Header: invalid header name");
  // A method carrying CRLF would start a new request line, so it is refused before anything is
  // sent.
  EXPECT_EQ(fetch(target, "GET / HTTP/1.1\r\n").error, target + ": Bad Header: invalid method");
}

TEST_F(HttpFetch, SendsMethodAndBodyAsGiven) {
  const std::pair<std::string, std::string> cases[] = {
      {"POST", "h\xc3\xa9llo\0x"s}, {"PUT", "x"}, {"PATCH", ""}, {"POST", ""}, {"GET", "q"}};
  for (const auto& [method, body] : cases) {
    const json seen = echoed(fetch(url("/echo"), method, "{}", base64_encode(body)));
    EXPECT_EQ(seen["method"], method);
    EXPECT_EQ(seen["body"], base64_encode(body)) << method;
    // No body means no length; a body never gets curl's form content type.
    EXPECT_EQ(seen["headers"].contains("content-length"), !body.empty()) << method << body;
    EXPECT_FALSE(seen["headers"].contains("content-type")) << method;
  }
  EXPECT_EQ(fetch(url("/echo"), "HEAD").status, 200);
  // "Zg=" is one padding character short, and the decoder's own message comes back with no URL in
  // front.
  EXPECT_EQ(fetch(url("/echo"), "POST", "{}", "Zg=").error, "Invalid padding");
}

TEST_F(HttpFetch, ErrorStatusNamesTheUrlAndAnyRedirect) {
  EXPECT_EQ(fetch(url("/status/404")).error, url("/status/404") + ": status code 404");
  // "/to?X" redirects to X, so the error names the final URL first and the one the page asked for
  // in brackets.
  EXPECT_EQ(
      fetch(url("/to?/status/500")).error,
      url("/status/500") + ": status code 500 (redirected from " + url("/to?/status/500") + ")");
}

TEST_F(HttpFetch, FollowsAtMostFiveRedirects) {
  // /redirect/4 ends at /ok after five hops, the most allowed; /redirect/5 would need a sixth, and
  // its error names /redirect/0, the URL where the limit was reached.
  const HttpFetchDone five = fetch(url("/redirect/4"));
  ASSERT_EQ(five.error, std::nullopt);
  EXPECT_EQ(five.status, 200);
  EXPECT_EQ(five.body, "ok");
  EXPECT_EQ(five.headers.at("content-type"), "text/plain");
  EXPECT_FALSE(five.headers.contains("location"));  // headers of the final response only
  EXPECT_TRUE(
      starts_with(fetch(url("/redirect/5")).error, url("/redirect/0") + ": Too Many Redirects: "));
}

TEST_F(HttpFetch, OnlyHttpAndHttpsAreFetched) {
  EXPECT_TRUE(
      starts_with(fetch("file:///etc/hostname").error, "file:///etc/hostname: Unknown Scheme: "));
  for (const char* target : {"file:///etc/hostname", "ftp://127.0.0.1/x"}) {
    // The same refusal applies to a redirect: a server cannot send the fetch to a local file or to
    // FTP.
    const auto error = fetch(url("/to?"s + target)).error;
    EXPECT_TRUE(error && error->find(": Unknown Scheme: ") != std::string::npos)
        << error.value_or("");
  }
}

TEST_F(HttpFetch, ConnectionFailuresNameTheirKind) {
  // A bound TCP port that does not listen refuses connections.
  UniqueFd closed = open_socket(AF_INET, SOCK_STREAM);
  SocketAddress bound;
  ASSERT_TRUE(bind_socket(closed.get(), ipv4_address(INADDR_LOOPBACK, 0)));
  ASSERT_TRUE(local_address(closed.get(), bound));
  const std::string target = "http://127.0.0.1:" + std::to_string(bound.port()) + "/";
  EXPECT_TRUE(starts_with(fetch(target).error, target + ": Connection Failed: "));
  EXPECT_TRUE(starts_with(fetch("http://").error, "http://: Bad URL: "));
  // Page input never puts a line break into the reply.
  const auto error = fetch("http://a\nb/").error;
  EXPECT_TRUE(error && error->find('\n') == std::string::npos) << error.value_or("");
}

TEST_F(HttpFetch, KeepsTheFirstOfRepeatedHeaders) {
  const HttpFetchDone done = fetch(url("/cookies"));
  ASSERT_EQ(done.error, std::nullopt);
  // For Set-Cookie only the first value is kept, while /fields shows that other repeated fields
  // are joined with ", ".
  EXPECT_EQ(done.headers.at("set-cookie"), "a=1; Path=/cookies");
}

// With credentials the run keeps the cookies servers set, as a browser
// would, until the server expires them; a page that sends its own Cookie
// header bypasses it. Without, a call neither sends nor keeps any.
TEST_F(HttpFetch, CookiesLastForTheRunOnlyWithCredentials) {
  FetchOptions with;
  with.credentials = true;
  // Each visit fails the test on any error and returns the body, which /session/whoami fills with
  // the Cookie header it received.
  const auto visit = [](const std::string& path, const FetchOptions& options,
                        const std::string& headers = "{}") {
    const HttpFetchDone done = http_fetch("1", url(path), "GET", headers, "", options);
    EXPECT_EQ(done.error, std::nullopt) << path;
    return done.body;
  };
  // The sequence: no cookie at first; a login without credentials stores nothing; a login with
  // credentials stores sid; a call without credentials neither sends nor sees it; a page's own
  // Cookie header replaces the stored one for that call only; logout expires it.
  EXPECT_EQ(visit("/session/whoami", with), "");
  visit("/session/login", {});
  EXPECT_EQ(visit("/session/whoami", with), "") << "a call without credentials kept a cookie";
  visit("/session/login", with);
  EXPECT_EQ(visit("/session/whoami", with), "sid=s3cret");
  EXPECT_EQ(visit("/session/whoami", {}), "") << "a call without credentials sent a cookie";
  EXPECT_EQ(visit("/session/whoami", with, R"({"Cookie":"mine=1"})"), "mine=1");
  EXPECT_EQ(visit("/session/whoami", with), "sid=s3cret");
  visit("/session/logout", with);
  EXPECT_EQ(visit("/session/whoami", with), "");
}

TEST_F(HttpFetch, CombinesRepeatedFieldsAndKeepsTheBytesOfEveryValue) {
  const HttpFetchDone done = fetch(url("/fields"));
  ASSERT_EQ(done.error, std::nullopt);
  // Values that are valid UTF-8 stay in headers as sent; a folded continuation line joins with one
  // space, and repeated fields join with ", ".
  EXPECT_EQ(done.headers,
            (std::map<std::string, std::string>{
                {"content-disposition", "attachment; filename=\"\xe6\x97\xa5\xe6\x9c\xac.txt\""},
                {"content-length", "2"},
                {"content-type", "text/plain"},
                {"link", "<a>, <b>"},
                {"set-cookie", "a=1"},
                {"vary", "Accept, Accept-Encoding"},
                {"x-empty", ""},
                {"x-folded", "first second"},
                {"x-title", "\xe6\x97\xa5\xe6\x9c\xac"},
            }));
  // A value that is not valid UTF-8 is moved to header_bytes with its raw bytes, not placed in
  // headers.
  EXPECT_EQ(done.header_bytes, (std::map<std::string, std::string>{{"x-latin1", "caf\xe9"}}));
}

TEST_F(HttpFetch, StatusTextIsTheTrimmedReasonPhrase) {
  EXPECT_EQ(fetch(url("/reason")).status_text, "Tr\xc3\xa8s bien");
  EXPECT_EQ(fetch(url("/status/204")).status_text, "No Content");
  // The 1xx answer before the final one is skipped, along with its Link field.
  const HttpFetchDone after_interim = fetch(url("/interim"));
  EXPECT_EQ(after_interim.status, 200);
  EXPECT_EQ(after_interim.status_text, "OK");
  EXPECT_EQ(after_interim.body, "ok");
  EXPECT_FALSE(after_interim.headers.contains("link"));  // the interim answer's own field
}

TEST_F(HttpFetch, NamesTheRealCauseOfAnswersThatAreNotHttp) {
  // A server that sends only an interim status gets a specific message instead of a generic
  // failure.
  EXPECT_EQ(fetch(url("/final-interim")).error,
            url("/final-interim") +
                ": Bad Status: the server sent the interim status 150 and no final status");
  EXPECT_TRUE(starts_with(fetch(url("/not-http")).error, url("/not-http") + ": Bad Status: "));
}

TEST_F(HttpFetch, BinaryBodiesKeepTheirBytesBesideTheText) {
  const HttpFetchDone binary = fetch(url("/all-bytes"));
  ASSERT_EQ(binary.error, std::nullopt);
  // The body holds every byte value from 0 to 255; the first 128 are ASCII, so they read the same
  // as text, and byte 128 is the first to become U+FFFD.
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<char>(i);
  EXPECT_EQ(binary.body_bytes, all);
  EXPECT_EQ(binary.body.substr(0, 128), all.substr(0, 128));  // the text as before
  EXPECT_EQ(binary.body.substr(128, 3), "\xEF\xBF\xBD");
  // body_bytes is filled only when the text differs from the bytes, so a plain-text body is not
  // sent twice.
  EXPECT_EQ(fetch(url("/ok")).body_bytes, std::nullopt);  // text travels once
}

TEST_F(HttpFetch, TellsTheFinalUrlAndWhetherARedirectWasFollowed) {
  const HttpFetchDone direct = fetch(url("/ok"));
  EXPECT_EQ(direct.url, url("/ok"));
  EXPECT_FALSE(direct.redirected);
  const HttpFetchDone moved = fetch(url("/redirect/2"));
  EXPECT_EQ(moved.url, url("/ok"));
  EXPECT_TRUE(moved.redirected);
}

// A 404 still carries status, body, headers and URL next to the error, so the page can read the
// response it was refused.
TEST_F(HttpFetch, ErrorStatusRejectsWithTheResponseAlongside) {
  const HttpFetchDone done = fetch(url("/status/404"));
  EXPECT_EQ(done.error, url("/status/404") + ": status code 404");
  EXPECT_EQ(done.status, 404);
  EXPECT_EQ(done.status_text, "Not Found");
  EXPECT_EQ(done.body, "status body");
  EXPECT_EQ(done.headers.at("content-length"), "11");
  EXPECT_EQ(done.url, url("/status/404"));
}

TEST_F(HttpFetch, NeverGuessesAScheme) {
  const std::string port = std::to_string(server().port());
  const std::pair<std::string, std::string> cases[] = {
      {"", "Bad URL: empty URL"},
      {"data.json", "data.json: Bad URL: a relative URL, with no page to resolve it against"},
      {"127.0.0.1:" + port + "/ok",
       "127.0.0.1:" + port + "/ok: Bad URL: a relative URL, with no page to resolve it against"},
      {"/ok", "/ok: Bad URL: a relative URL, with no page to resolve it against"},
      {"localhost:" + port + "/ok",
       "localhost:" + port + "/ok: Unknown Scheme: only http and https URLs are fetched"},
      {"http:ok", "http:ok: Bad URL: no host"},
  };
  for (const auto& [target, error] : cases) EXPECT_EQ(fetch(target).error, error) << target;
  // Scheme names are matched case-insensitively.
  EXPECT_EQ(fetch("HTTP://127.0.0.1:" + port + "/ok").body, "ok");
}

// With every descriptor taken, the page learns that, not a refused connection.
TEST_F(HttpFetch, DescriptorExhaustionIsNamed) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<UniqueFd> taken;
  rlimit low = before;
  // The soft limit is lowered to at most 256, so the dup loop below stops after a few hundred
  // descriptors at most.
  low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  while (true) {
    // dup fails once the limit is reached, and the loop ends with every free descriptor taken.
    UniqueFd fd(::dup(STDERR_FILENO));
    if (!fd) break;
    taken.push_back(std::move(fd));
  }
  const std::optional<std::string> error = fetch(url("/ok")).error;
  // Descriptors are freed and the limit restored before the check, so a failing expectation can
  // still write its message.
  taken.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(error,
            url("/ok") + ": Connection Failed: cannot open a socket: " + os_error_text(EMFILE));
}

TEST(HttpFetchAbort, EndsTheTransferAtOnceAndAnswers) {
  testing::LoopbackListener listener;
  ASSERT_NE(listener.port, 0);
  const std::string target = "http://127.0.0.1:" + std::to_string(listener.port) + "/slow";
  testing::RecordingProxy r;
  auto fetches = std::make_shared<FetchTable>();
  start_http_fetch("a1", target, "GET", "{}", "", 1, fetches, {}, r.proxy);
  const UniqueFd peer = listener.accept();
  ASSERT_TRUE(peer);
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Reading one byte at a time stops exactly at the blank line that ends the request head.
    const std::string more = testing::read_bytes(peer.get(), 1);
    ASSERT_FALSE(more.empty()) << head;
    head += more;
  }
  ASSERT_EQ(head.rfind("GET /slow ", 0), 0u) << head;
  // The head promises 1000 bytes but only four follow, which keeps the transfer open until the
  // abort.
  const std::string part = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome";
  ASSERT_TRUE(send_all(peer.get(), part.data(), part.size()));
  ASSERT_TRUE(fetches->find("a1", 1));
  // The same callback id under another document number must not match.
  EXPECT_FALSE(fetches->find("a1", 2)) << "another document's fetch";
  fetches->find("a1", 1)->abort();
  const auto done = r.sink->wait_for_first<HttpFetchDone>(5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->error, target + ": Network Error: the page aborted the request");
  // Aborting must close the connection as well as answer the page.
  EXPECT_TRUE(testing::sees_end_of_stream(peer.get(), 5s));
  // The entry leaves the table only after the transfer thread ends, so this waits instead of
  // checking at once.
  EXPECT_TRUE(testing::wait_until([&] { return !fetches->find("a1"); }))
      << "a call that has ended is still known";
}

TEST_F(HttpFetch, DecodesGzipAndRepairsInvalidUtf8) {
  const HttpFetchDone gzipped = fetch(url("/gzip"));
  EXPECT_EQ(gzipped.body, "compressed text");
  EXPECT_EQ(gzipped.headers.at("content-encoding"), "gzip");
  // Each invalid byte becomes one U+FFFD, and the bytes around it stay as they were.
  EXPECT_EQ(fetch(url("/bad-utf8")).body,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST_F(HttpFetch, LimitsTheBodyToTenMebibytes) {
  // 10 MiB is 10485760 bytes: a body of exactly that size passes, and one byte more fails with the
  // size in the message and an empty body.
  constexpr std::size_t kLimit = 10 * 1024 * 1024;
  const HttpFetchDone at_limit = fetch(url("/bytes/" + std::to_string(kLimit)));
  ASSERT_EQ(at_limit.error, std::nullopt);
  EXPECT_EQ(at_limit.body.size(), kLimit);
  const HttpFetchDone over = fetch(url("/bytes/" + std::to_string(kLimit + 1)));
  EXPECT_EQ(over.error, "response too big: the body is larger than 10485760 bytes");
  EXPECT_TRUE(over.body.empty());
}

TEST(HttpsFetch, VerifiesTheServerAgainstTheTrustedRoots) {
  const testing::TestCa& ca = testing::test_ca();
  const HttpTestServer trusted(ca.cert_file, ca.key_file);
  const HttpTestServer stranger(ca.stranger_cert_file, ca.stranger_key_file);
  ASSERT_NE(trusted.port(), 0);
  ASSERT_NE(stranger.port(), 0);
  const HttpFetchDone done = fetch(trusted.url("/ok", "https"));
  ASSERT_EQ(done.error, std::nullopt);
  EXPECT_EQ(done.body, "ok");
  const std::string untrusted = stranger.url("/ok", "https");
  const auto error = fetch(untrusted).error;
  // A certificate from an untrusted root fails as a connection error, and the message names the
  // two environment variables that choose the trusted roots.
  EXPECT_TRUE(starts_with(error, untrusted + ": Connection Failed: "));
  EXPECT_NE(error.value_or("").find("SSL_CERT_FILE and SSL_CERT_DIR"), std::string::npos)
      << error.value_or("");
}

// ------------------------------------------------------------ held bodies

// A part's bytes: its text, or its Base64 decoded; nullopt for the end.
std::optional<std::string> part_bytes(const std::string& part) {
  EXPECT_FALSE(part.empty());
  // A part is one marker character then its data; the end marker alone has no data.
  if (part == std::string(1, kBodyEnd)) return std::nullopt;
  const std::string data = part.substr(1);
  if (part[0] == kTextPart || part[0] == kLastTextPart) {
    EXPECT_TRUE(is_valid_utf8(data));
    return data;
  }
  EXPECT_TRUE(part[0] == kBytesPart || part[0] == kLastBytesPart) << part[0];
  auto bytes = base64_decode(data);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "";
}

// A body as a transfer adds it (in pieces of `piece` bytes, pausing while
// the page has its bound unread) and a page reads it to the part that says
// it is the last; what the reads gave, and whether any went as Base64.
struct ReadBack {
  std::string bytes;
  bool any_base64 = false;
};
ReadBack pass_through(const std::string& body, std::size_t piece) {
  // The HeldBody starts with at most one bound's worth, the most it holds unread, and added counts
  // what has already been handed over.
  HeldBody held(body.substr(0, kHeldBodyBytes));
  std::size_t added = std::min(body.size(), kHeldBodyBytes);
  ReadBack back;
  int reads = 0;
  bool ended = false;
  for (;;) {
    while (added < body.size()) {
      const std::string_view next = std::string_view(body).substr(added, piece);
      const HeldBody::Added a = held.add(next);
      EXPECT_FALSE(a.answer) << "no read was waiting";
      // A refused piece means the bound is full; the loop stops adding until a read below makes
      // room, then resumes from the same offset.
      if (!a.taken) break;
      added += next.size();
    }
    if (added == body.size() && !ended) {
      // The end is given once, after the last byte; no read is waiting at that moment, so it
      // answers nothing.
      EXPECT_FALSE(held.end({}));
      ended = true;
    }
    // Read ids count up from "1" so each answer can be matched to the read it belongs to.
    HeldBody::Read read = held.read(std::to_string(++reads));
    if (!read.answer) {
      ADD_FAILURE() << "a read got nothing though the body was there";
      return back;
    }
    EXPECT_EQ(read.answer->callback_id, std::to_string(reads));
    const std::string& part = read.answer->data;
    const std::optional<std::string> bytes = part_bytes(part);
    // A bare end part means no earlier part was marked last, which this path treats as a failure.
    if (!bytes) {
      ADD_FAILURE() << "the body's last part did not say so";
      break;
    }
    back.bytes += *bytes;
    back.any_base64 |= part[0] == kBytesPart || part[0] == kLastBytesPart;
    if (part[0] == kLastTextPart || part[0] == kLastBytesPart) break;
  }
  EXPECT_TRUE(held.finished());
  return back;
}

// A large body read back in parts is the body, byte for byte, whatever
// pieces it arrived in: text parts never split a character, even one whose
// bytes came in two pieces, and bytes that are no text go as Base64.
TEST(HeldBody, PartsJoinToTheBodyWhateverPiecesItArrivesIn) {
  std::string text;  // characters of one to four bytes
  while (text.size() < 3 * kHeldBodyBytes + 5) text += "ab\xe2\x82\xac\xf0\x9f\x98\x80";
  std::string binary(2 * kHeldBodyBytes + 1, '\0');
  // i * 7 % 256 cycles through every byte value, so the data is not valid UTF-8 and must travel as
  // Base64.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 % 256);
  struct Case {
    const char* name;
    const std::string& body;
    std::size_t piece;
    bool base64;
  };
  for (const Case& c : {Case{"text in odd pieces", text, 7, false},
                        Case{"text in large pieces", text, 100'003, false},
                        Case{"bytes", binary, 16'384, true}}) {
    SCOPED_TRACE(c.name);
    const ReadBack back = pass_through(c.body, c.piece);
    // Comparing with == in EXPECT_TRUE prints only the sizes on failure, not megabytes of body.
    EXPECT_TRUE(back.bytes == c.body) << back.bytes.size() << " of " << c.body.size();
    EXPECT_EQ(back.any_base64, c.base64);
  }
}

// A read that comes before its data waits and is answered by the transfer:
// with the next part, with the end, or with the failure that ended it. A
// second read meanwhile is refused, and the waiting one keeps its answer.
// The ids are as long as the page's (a prefix of its document and a count),
// longer than a string keeps in place.
TEST(HeldBody, AReadBeforeItsDataIsAnsweredByTheTransfer) {
  // The prefix is 17 characters before the count, too long for the small-string buffer of common
  // library implementations.
  auto id = [](int n) { return "0123456789abcdef-" + std::to_string(n); };
  HeldBody held("x");
  // The first read finds "x" held and gets it at once, after the text marker.
  ASSERT_EQ(held.read(id(1)).answer->data, "tx");
  // Nothing is held now, so this read waits without an answer.
  EXPECT_FALSE(held.read(id(2)).answer);
  const HeldBody::Read second = held.read(id(3));
  ASSERT_TRUE(second.answer);
  EXPECT_EQ(second.answer->callback_id, id(3));
  EXPECT_EQ(second.answer->error, kReadAlreadyWaiting);
  // The first byte of a two-byte character is no part yet.
  HeldBody::Added half = held.add("\xc3");
  EXPECT_TRUE(half.taken);
  EXPECT_FALSE(half.answer);
  // The second byte completes "é", and the waiting read id(2) gets both bytes together in one text
  // part.
  HeldBody::Added whole = held.add("\xa9");
  ASSERT_TRUE(whole.answer);
  EXPECT_EQ(whole.answer->callback_id, id(2));
  EXPECT_EQ(whole.answer->data, "t\xc3\xa9");
  EXPECT_FALSE(held.read(id(4)).answer);
  // A read is waiting, so end answers it directly with the end marker.
  std::optional<HttpBodyPart> end = held.end({});
  ASSERT_TRUE(end);
  EXPECT_EQ(end->callback_id, id(4));
  EXPECT_EQ(end->data, "e");
  EXPECT_TRUE(held.finished());

  // What came before a failure is no use: the failure is the answer, to a
  // read that waited as to one that comes after.
  HeldBody failing("y");
  ASSERT_TRUE(failing.read(id(5)).answer);
  EXPECT_FALSE(failing.read(id(6)).answer);
  // The read that waited gets the failure, not the "y" that came before it.
  std::optional<HttpBodyPart> failed = failing.end(fail("Network Error: reset"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->callback_id, id(6));
  EXPECT_EQ(failed->error, "Network Error: reset");
  const HeldBody::Read after = failing.read(id(7));
  ASSERT_TRUE(after.answer);
  EXPECT_EQ(after.answer->error, "Network Error: reset");
  EXPECT_TRUE(failing.finished());
}

// pavix holds at most a bound of a body unread: past it the transfer is
// refused, and the read that makes room says to wake it.
// A body that is decompressed on the way is not held back (its transfer
// must not pause), and takes all.
TEST(HeldBody, TheTransferWaitsAtTheBoundUntilAReadMakesRoom) {
  // Exactly one bound is held, so there is no room and the next byte is refused.
  HeldBody held(std::string(kHeldBodyBytes, 'a'));
  EXPECT_FALSE(held.has_room());
  EXPECT_FALSE(held.add("b").taken);
  const HeldBody::Read read = held.read("1");
  ASSERT_TRUE(read.answer);
  // The read frees room, and because an add was refused it tells the caller to resume the
  // transfer.
  EXPECT_TRUE(read.wake_transfer);
  EXPECT_TRUE(held.has_room());
  EXPECT_TRUE(held.add("b").taken);
  EXPECT_FALSE(held.read("2").wake_transfer) << "only a paused transfer is woken";

  // The false argument turns the bound off, for decompressed bodies whose transfer must not pause.
  HeldBody unbounded(std::string(kHeldBodyBytes, 'a'), false);
  EXPECT_TRUE(unbounded.add(std::string(kHeldBodyBytes, 'b')).taken);
}

}  // namespace
}  // namespace pavix
