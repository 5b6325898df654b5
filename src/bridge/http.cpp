#include "bridge/http.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/posix_io.hpp"
#include "base/unicode_text.hpp"
#include "bridge/background.hpp"
#include "bridge/base64.hpp"
#include "bridge/http_request.hpp"
#include "bridge/operations.hpp"
#include "bridge/reason_phrase.hpp"
#include "bridge/stream.hpp"
#include "bridge/tls.hpp"

namespace pavix {
namespace {

using namespace http;

constexpr long kConnectTimeoutMs = 30'000;
// A transfer that stalls (less than a byte a second for this long, not
// counting time paused for a page that has its body's bound unread) ends:
// no sooner than the page's own wait for an answer could end it, so a slow
// server or a long poll is answered as a browser would answer it.
constexpr long kStalledSeconds = 30;
// A fetch posted by hand has no page timer behind it, so its whole transfer
// is bounded too; the page API's fetch ends with its document or its abort.
constexpr long kPostedTransferTimeoutMs = 30'000;
constexpr long kMaxRedirects = 5;
constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;
constexpr long kReceiveBufferBytes = 256 * 1024;
// The longest a transfer waits without looking at its abort flag, should the
// wake-up that abort() sends be unavailable (no descriptor left for it).
constexpr int kLongestWaitMs = 1000;
constexpr const char* kSchemes = "http,https";
constexpr const char* kUserAgent = "pavix/" PAVIX_VERSION;
constexpr const char* kTooBig = "response too big: the body is larger than 10485760 bytes";

// How each client failure is named to the page. Codes not listed are
// network errors. TLS failures happen while connecting, so they count as
// connection failures.
struct FailureKind {
  CURLcode code;
  const char* kind;
};
constexpr FailureKind kFailureKinds[] = {
    {CURLE_URL_MALFORMAT, "Bad URL"},
    {CURLE_UNSUPPORTED_PROTOCOL, "Unknown Scheme"},
    {CURLE_COULDNT_RESOLVE_HOST, "Dns Failed"},
    {CURLE_COULDNT_CONNECT, "Connection Failed"},
    {CURLE_OPERATION_TIMEDOUT, "Connection Failed"},  // "Timed Out" once the answer began
    {CURLE_SSL_CONNECT_ERROR, "Connection Failed"},
    {CURLE_PEER_FAILED_VERIFICATION, "Connection Failed"},
    {CURLE_SSL_CACERT_BADFILE, "Connection Failed"},
    {CURLE_SSL_CERTPROBLEM, "Connection Failed"},
    {CURLE_SSL_CIPHER, "Connection Failed"},
    {CURLE_SSL_ISSUER_ERROR, "Connection Failed"},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, "Connection Failed"},
    {CURLE_SSL_INVALIDCERTSTATUS, "Connection Failed"},
    {CURLE_SSL_CRL_BADFILE, "Connection Failed"},
    {CURLE_TOO_MANY_REDIRECTS, "Too Many Redirects"},
    {CURLE_WEIRD_SERVER_REPLY, "Bad Status"},
    {CURLE_HTTP_RETURNED_ERROR, "HTTP status error"},
    {CURLE_COULDNT_RESOLVE_PROXY, "Proxy failed to connect"},
    {CURLE_PROXY, "Proxy failed to connect"},
};

const char* failure_kind(CURLcode code) {
  for (const auto& entry : kFailureKinds) {
    if (entry.code == code) return entry.kind;
  }
  return "Network Error";
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

bool append_header(HeaderList& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;
  list.release();
  list.reset(head);
  return true;
}

Easy new_easy() {
  // curl_global_init is not thread-safe; the first fetch does it once.
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  return Easy(init == CURLE_OK ? curl_easy_init() : nullptr);
}


// What the callbacks learn about the response being received. A redirect
// or interim response starts over with its own status line.
struct Transfer {
  std::string status_text;
  std::map<std::string, std::string> headers;  // lower-case name -> raw value bytes
  std::string last_name;                       // the field an obs-fold line continues
  std::string body;
  std::size_t received = 0;  // of the body, whether still here or passed on
  long status = 0;
  int socket_error = 0;  // errno of a socket that could not be opened
  bool headers_done = false;
  bool too_big = false;
  // Set when a large body may go on to the page while it arrives; `held`
  // once it has, and `paused` while the page has its bound unread.
  const BodyHandOff* hand_off = nullptr;
  CURL* easy = nullptr;
  const std::string* url = nullptr;
  std::shared_ptr<HeldBody> held;
  bool paused = false;
};

void on_status_line(Transfer& t, std::string_view line) {
  t.headers.clear();
  t.last_name.clear();
  t.headers_done = false;
  t.status_text.clear();
  t.status = 0;
  const auto code_at = line.find(' ');
  if (code_at == std::string_view::npos) return;
  std::string_view rest = line.substr(code_at + 1);
  const auto reason_at = rest.find(' ');
  const std::string_view code = rest.substr(0, reason_at);
  for (const char c : code) {
    if (c < '0' || c > '9') break;
    t.status = t.status * 10 + (c - '0');
  }
  if (reason_at != std::string_view::npos) {
    const std::string_view reason = trim(rest.substr(reason_at + 1));
    t.status_text = decode_utf8_lossy(reason.data(), reason.size());
  }
  // HTTP/2 and later carry no reason phrase: the page reads the one an
  // HTTP/1.1 server would have sent, whichever protocol curl negotiated.
  if (line.substr(0, code_at) != "HTTP/1.1" && line.substr(0, code_at) != "HTTP/1.0") {
    t.status_text = reason_phrase(t.status);
  }
}

// A field repeated in one response is one list, its values joined by ", "
// in the order received, as fetch shows it. Set-Cookie is the exception (a
// cookie may itself hold a comma): its first value stands.
void on_header_line(Transfer& t, std::string_view raw) {
  if (raw.front() == ' ' || raw.front() == '\t') {
    // An obsolete line fold continues the field before it; it reads as one space.
    const auto field = t.headers.find(t.last_name);
    const std::string_view more = trim(raw);
    if (field != t.headers.end() && !more.empty()) (field->second += ' ') += more;
    return;
  }
  t.last_name.clear();
  const std::string_view line = trim(raw);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name = lower(trim(line.substr(0, colon)));
  if (!is_token(name)) return;
  const std::string_view value = trim(line.substr(colon + 1));
  const auto [field, added] = t.headers.try_emplace(name, value);
  if (!added) {
    if (name == "set-cookie") return;
    (field->second += ", ") += value;
  }
  t.last_name = std::move(name);
}

std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view raw(data, size * count);
  const std::string_view line = trim(raw);
  if (raw.substr(0, 5) == "HTTP/") {
    on_status_line(t, line);
  } else if (line.empty()) {
    t.headers_done = true;
  } else if (!t.headers_done) {
    on_header_line(t, raw);
  }
  return size * count;
}

// The Content-Length, when there is one of a size the body may have. A
// transfer coding frames the body itself, and then the Content-Length says
// nothing of it (RFC 9112 6.3), as curl and browsers read it.
std::optional<std::size_t> announced_length(const Transfer& t) {
  if (t.headers.contains("transfer-encoding")) return std::nullopt;
  const auto it = t.headers.find("content-length");
  if (it == t.headers.end() || it->second.empty()) return std::nullopt;
  std::size_t length = 0;
  for (const char c : it->second) {
    if (c < '0' || c > '9' || length > kMaxBodyBytes) return std::nullopt;
    length = length * 10 + static_cast<std::size_t>(c - '0');
  }
  if (length > kMaxBodyBytes) return std::nullopt;
  return length;
}

// One allocation for a body of announced length, rather than a copy at
// every doubling of a megabyte body. (A compressed body's length is only a
// first guess.)
void reserve_announced_length(Transfer& t) {
  if (const auto length = announced_length(t)) t.body.reserve(*length);
}

bool decompressed(const Transfer& t) {
  const auto coding = t.headers.find("content-encoding");
  return coding != t.headers.end() && lower(coding->second) != "identity";
}

// The body's length as it reaches the page, when known before it all has:
// announced, and not decompressed on the way.
std::optional<std::size_t> known_length(const Transfer& t) {
  if (decompressed(t)) return std::nullopt;
  return announced_length(t);
}

void hand_off_body(Transfer& t);

// Past the held body's bound the transfer pauses: curl stops reading the
// socket and offers the same bytes again once unpaused.
std::size_t pass_on(Transfer& t, std::string_view bytes) {
  HeldBody::Added added = t.held->add(bytes);
  if (!added.taken) {
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t.received += bytes.size();
  if (added.answer) t.hand_off->proxy.post(std::move(*added.answer));
  return bytes.size();
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (t.received + length > kMaxBodyBytes) {
    t.too_big = true;
    return 0;
  }
  if (t.held) return pass_on(t, std::string_view(data, length));
  if (t.body.empty()) reserve_announced_length(t);
  t.body.append(data, length);
  t.received += length;
  // An error status's body goes whole with its failure.
  if (t.hand_off && t.body.size() >= kHeldBodyBytes && t.status >= 200 && t.status < 400) {
    hand_off_body(t);
  }
  return length;
}

// curl's own socket call, but keeping errno: with no descriptor left, curl
// would only say that it could not connect.
curl_socket_t open_socket_keeping_errno(void* user, curlsocktype, curl_sockaddr* address) {
  const int fd = open_socket(address->family, address->socktype, address->protocol).release();
  // Only the last attempt counts: an address family the host lacks is no
  // cause once another address got its socket.
  static_cast<Transfer*>(user)->socket_error = fd < 0 ? errno : 0;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

std::string effective_url(CURL* easy, const std::string& fallback) {
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr &&
      *url != '\0') {
    return url;
  }
  return fallback;
}

std::string status_error(CURL* easy, const std::string& url, long status) {
  long redirects = 0;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  std::string text =
      printable_url(effective_url(easy, url)) + ": status code " + std::to_string(status);
  if (redirects > 0) text += " (redirected from " + printable_url(url) + ")";
  return text;
}


// The failure named by its real cause where curl's own words would mislead.
std::string client_error(CURL* easy, const std::string& url, CURLcode code, const char* detail,
                         const Transfer& transfer) {
  const std::string final_url = effective_url(easy, url);
  const std::string where = url_prefix(final_url);
  if (code == CURLE_COULDNT_CONNECT && transfer.socket_error != 0) {
    return where +
           "Connection Failed: cannot open a socket: " + os_error_text(transfer.socket_error);
  }
  // An interim status (1xx) must be followed by the final one; curl would
  // read whatever came instead as a response from before HTTP/1.0.
  if (transfer.status >= 100 && transfer.status < 200) {
    return where + "Bad Status: the server sent the interim status " +
           std::to_string(transfer.status) + " and no final status";
  }
  const char* kind = failure_kind(code);
  if (code == CURLE_OPERATION_TIMEDOUT && transfer.headers_done) kind = "Timed Out";
  // curl says "unsupported protocol" of an answer that is not HTTP at all.
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    const auto scheme = url_scheme(final_url);
    if (scheme && is_http_scheme(*scheme)) kind = "Bad Status";
  }
  std::string text = where + kind + ": " + (*detail != '\0' ? detail : curl_easy_strerror(code));
  long verified = 0;
  if (code == CURLE_PEER_FAILED_VERIFICATION &&
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verified) == CURLE_OK) {
    text += unknown_issuer_hint(verified);
  }
  return text;
}


HttpFetchDone failed(std::string callback_id, std::string error) {
  HttpFetchDone done;
  done.callback_id = std::move(callback_id);
  done.error = std::move(error);
  return done;
}

// Request headers: the page's own, and the client's defaults for those it
// left out. An empty value needs curl's "Name;" form to be sent at all.
Result<void> build_headers(const PageHeaders& page, bool has_body, HeaderList& list) {
  for (const auto& [name, value] : page) {
    if (!is_token(name)) return fail("invalid header name");
    if (!is_field_value(value)) return fail("invalid value for header " + name);
    if (!append_header(list, value.empty() ? name + ";" : name + ": " + value)) {
      return fail("out of memory");
    }
  }
  // curl would otherwise announce form data and delay large bodies.
  if (has_body && !page_sets(page, "Content-Type") && !append_header(list, "Content-Type:")) {
    return fail("out of memory");
  }
  if (!page_sets(page, "Expect") && !append_header(list, "Expect:")) return fail("out of memory");
  return {};
}

void set_method(CURL* easy, const std::string& method, const std::vector<std::uint8_t>& body) {
  if (!body.empty()) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  }
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method != "POST" || body.empty()) {
    // A plain POST with a body keeps curl's redirect handling (POST becomes
    // GET on 301/302/303); any other method is sent as named.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// HTTP/2 where the server offers it in the TLS handshake; HTTP/1.1 over
// plain http, and everywhere when libcurl was built without HTTP/2.
long http_version() {
  static const long version =
      (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTP2) != 0
          ? CURL_HTTP_VERSION_2TLS
          : CURL_HTTP_VERSION_1_1;
  return version;
}

// The run's cookie jar: libcurl's own, in memory only, shared by every fetch
// of the run and gone with the process. Worker threads are never joined,
// so it is never freed under one of them.
std::array<std::mutex, CURL_LOCK_DATA_LAST> JAR_LOCKS;

CURLSH* make_cookie_jar() {
  CURLSH* share = curl_share_init();
  if (share == nullptr) return nullptr;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void*) {
    JAR_LOCKS[static_cast<std::size_t>(data)].lock();
  });
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void*) {
    JAR_LOCKS[static_cast<std::size_t>(data)].unlock();
  });
  if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
    curl_share_cleanup(share);
    return nullptr;
  }
  return share;
}

// For a fetch with credentials, cookies the server sets are kept and sent
// back as a browser would; a page that sets its own Cookie header carries
// its cookies by hand, and that request neither reads nor fills the jar.
void use_cookie_jar(CURL* easy) {
  static CURLSH* const jar = make_cookie_jar();
  if (jar == nullptr) return;
  curl_easy_setopt(easy, CURLOPT_SHARE, jar);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // the cookie engine, reading no file
}

void set_client_defaults(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Fewer, larger reads for big bodies (the default is 16 KiB).
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kSchemes);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kSchemes);
  // Never a guess at a scheme (check_url keeps such URLs out; this is the
  // floor should one get through): a forgotten one is not taken as clear text.
  curl_easy_setopt(easy, CURLOPT_DEFAULT_PROTOCOL, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStalledSeconds);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, http_version());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  // Sends "gzip" unless the page names its own encodings, and decodes
  // compressed bodies either way.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // libcurl ignores the OpenSSL variables; honour them so a local trust
  // store can stand in for the system one.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
  }
}

// A paused transfer goes on once the page has read enough of its body.
void resume_if_room(Transfer& t) {
  if (t.paused && t.held->has_room()) {
    t.paused = false;
    curl_easy_pause(t.easy, CURLPAUSE_CONT);
  }
}

// The transfer, run on a multi handle so that abort() (and a page's read of
// a paused body) can wake it from any wait; curl_easy_perform could only
// notice at the next piece of data.
CURLcode perform(CURL* easy, Transfer& transfer, FetchAbort* abort, char* detail) {
  const Multi multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  if (abort) abort->attach(multi.get());
  int running = 1;
  CURLMcode status = CURLM_OK;
  while (running != 0 && status == CURLM_OK && !(abort && abort->aborted())) {
    status = curl_multi_perform(multi.get(), &running);
    if (status == CURLM_OK && running != 0) {
      status = curl_multi_poll(multi.get(), nullptr, 0, kLongestWaitMs, nullptr);
    }
    if (transfer.held) resume_if_room(transfer);
  }
  if (abort) abort->detach();
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  if (status != CURLM_OK) {
    std::snprintf(detail, CURL_ERROR_SIZE, "%s", curl_multi_strerror(status));
    result = CURLE_FAILED_INIT;
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

// Everything of the response but its body.
void fill_head(HttpFetchDone& done, CURL* easy, const std::string& url, long status,
               Transfer& transfer) {
  done.status = static_cast<std::uint16_t>(status);
  done.status_text = std::move(transfer.status_text);
  for (auto& [name, value] : transfer.headers) {
    (is_valid_utf8(value) ? done.headers : done.header_bytes).emplace(name, std::move(value));
  }
  long redirects = 0;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  done.redirected = redirects > 0;
  done.url = effective_url(easy, url);
}

// Splits what was received into what the page is answered with: text where
// the bytes are valid UTF-8, and the exact bytes where they are not.
void fill_response(HttpFetchDone& done, CURL* easy, const std::string& url, long status,
                   Transfer& transfer) {
  fill_head(done, easy, url, status, transfer);
  if (is_valid_utf8(transfer.body)) {
    done.body = std::move(transfer.body);
  } else {
    done.body = decode_utf8_lossy(transfer.body.data(), transfer.body.size());
    done.body_bytes = std::move(transfer.body);
  }
}

// The page is answered while the body still arrives; the body goes on from
// the body table as the page reads it.
void hand_off_body(Transfer& t) {
  const BodyHandOff& to = *t.hand_off;
  HttpFetchDone done;
  done.callback_id = to.callback_id;
  done.body_length = known_length(t);  // before fill_head takes the headers
  const bool bounded = !decompressed(t);
  fill_head(done, t.easy, *t.url, t.status, t);
  done.body_held = true;
  t.held = std::make_shared<HeldBody>(std::move(t.body), bounded);
  // In the table before the page hears of it: a document that ends
  // meanwhile either aborts the transfer (seen here) or finds the body.
  to.bodies->put(to.callback_id, to.owner, t.held);
  if (to.abort->aborted()) to.bodies->erase_if(to.callback_id, t.held);
  to.proxy.post(std::move(done));
}

}  // namespace

void FetchAbort::abort() {
  aborted_.store(true);
  wake();
}

void FetchAbort::wake() {
  const std::lock_guard guard(lock_);
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
}

void FetchAbort::attach(void* multi) {
  const std::lock_guard guard(lock_);
  multi_ = multi;
}

namespace {

// How a fetch ended: its answer, or, when the body went on while it arrived,
// the held body and how its transfer ended, for its last read.
struct FetchEnd {
  std::optional<HttpFetchDone> answer;
  std::shared_ptr<HeldBody> held = nullptr;
  Result<void> held_transfer = {};
};

constexpr const char* kAborted = "Network Error: the page aborted the request";

// How the transfer of a body that went on to the page ended.
Result<void> transfer_outcome(CURL* easy, const std::string& url, CURLcode code,
                              const char* detail, const Transfer& transfer,
                              const FetchAbort* abort) {
  if (abort && abort->aborted()) return fail(url_prefix(url) + kAborted);
  if (transfer.too_big) return fail(kTooBig);
  if (code != CURLE_OK) return fail(client_error(easy, url, code, detail, transfer));
  return {};
}

// The answer once the transfer has ended with the whole response here.
HttpFetchDone answer_of(std::string callback_id, CURL* handle, const std::string& url,
                        CURLcode code, const char* detail, Transfer& transfer) {
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400 && (code == CURLE_OK || transfer.headers_done)) {
    // Pages that read only the text keep working; the response goes along
    // for those that want the server's own account of the error. One whose
    // body did not arrive whole (too big, cut short) goes nowhere.
    HttpFetchDone done = failed(std::move(callback_id), status_error(handle, url, status));
    if (code == CURLE_OK) fill_response(done, handle, url, status, transfer);
    return done;
  }
  if (transfer.too_big) return failed(std::move(callback_id), kTooBig);
  if (code != CURLE_OK) {
    return failed(std::move(callback_id), client_error(handle, url, code, detail, transfer));
  }
  if (status < 200) {
    return failed(std::move(callback_id), url_prefix(effective_url(handle, url)) +
                                              "Bad Status: final status " + std::to_string(status) +
                                              " is an interim one");
  }
  HttpFetchDone done;
  done.callback_id = std::move(callback_id);
  fill_response(done, handle, url, status, transfer);
  return done;
}

FetchEnd run_fetch(std::string callback_id, const std::string& url, const std::string& method,
                   const std::string& headers_json, const std::string& body_base64,
                   bool credentials, FetchAbort* abort, const BodyHandOff* hand_off) {
  const PageHeaders page_headers = parse_page_headers(headers_json);
  std::vector<std::uint8_t> body;
  if (!body_base64.empty()) {
    auto decoded = base64_decode(body_base64);
    if (!decoded) return {failed(std::move(callback_id), std::move(decoded).error())};
    body = std::move(decoded).value();
  }

  if (auto checked = check_url(url); !checked) {
    return {failed(std::move(callback_id), std::move(checked).error())};
  }
  if (!is_token(method)) {
    return {failed(std::move(callback_id), url_prefix(url) + "Bad Header: invalid method")};
  }
  const Easy easy = new_easy();
  if (!easy) {
    return {failed(std::move(callback_id),
                   url_prefix(url) + "Network Error: cannot create an HTTP client")};
  }
  HeaderList header_list;
  if (auto built = build_headers(page_headers, !body.empty(), header_list); !built) {
    return {failed(std::move(callback_id), url_prefix(url) + "Bad Header: " + built.error())};
  }

  Transfer transfer;
  char detail[CURL_ERROR_SIZE] = "";
  CURL* handle = easy.get();
  transfer.hand_off = hand_off;
  transfer.easy = handle;
  transfer.url = &url;
  set_client_defaults(handle);
  if (!hand_off) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, kPostedTransferTimeoutMs);
  if (credentials && !page_sets(page_headers, "Cookie")) use_cookie_jar(handle);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
  set_method(handle, method, body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_socket_keeping_errno);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &transfer);

  const CURLcode code = perform(handle, transfer, abort, detail);
  if (transfer.held) {
    return {std::nullopt, transfer.held,
            transfer_outcome(handle, url, code, detail, transfer, abort)};
  }
  if (abort && abort->aborted()) {
    return {failed(std::move(callback_id), url_prefix(url) + kAborted)};
  }
  return {answer_of(std::move(callback_id), handle, url, code, detail, transfer)};
}

// The last read of a held body may be answered only now; the body leaves
// the table once its end has been read.
void end_held_body(const BodyHandOff& to, const FetchEnd& end) {
  std::optional<HttpBodyPart> answer = end.held->end(end.held_transfer);
  if (end.held->finished()) to.bodies->erase_if(to.callback_id, end.held);
  if (answer) to.proxy.post(std::move(*answer));
}

}  // namespace

HttpFetchDone http_fetch(std::string callback_id, const std::string& url, const std::string& method,
                         const std::string& headers_json, const std::string& body_base64,
                         const FetchOptions& options) {
  return *run_fetch(std::move(callback_id), url, method, headers_json, body_base64,
                    options.credentials, nullptr, nullptr)
              .answer;
}

void start_http_fetch(std::string callback_id, std::string url, std::string method,
                      std::string headers_json, std::string body_base64, DocumentId owner,
                      std::shared_ptr<FetchTable> fetches, FetchOptions options, EventProxy proxy) {
  auto abort = std::make_shared<FetchAbort>();
  fetches->put(callback_id, owner, abort);
  std::optional<BodyHandOff> hand_off;
  if (options.bodies) hand_off = BodyHandOff{callback_id, owner, options.bodies, abort, proxy};
  try {
    run_in_background([callback_id, url = std::move(url), method = std::move(method),
                       headers_json = std::move(headers_json), body_base64 = std::move(body_base64),
                       fetches, hand_off = std::move(hand_off), proxy = std::move(proxy),
                       credentials = options.credentials, abort]() mutable {
      FetchEnd end = run_fetch(callback_id, url, method, headers_json, body_base64, credentials,
                               abort.get(), hand_off ? &*hand_off : nullptr);
      fetches->erase_if(callback_id, abort);
      // Free this thread's OpenSSL state before the last answer: once it is
      // out the process may end, and the state must not be mid-release then.
      OPENSSL_thread_stop();
      if (end.held) {
        end_held_body(*hand_off, end);
      } else {
        proxy.post(std::move(*end.answer));
      }
    });
  } catch (...) {
    fetches->erase_if(callback_id, abort);
    throw;
  }
}

}  // namespace pavix
