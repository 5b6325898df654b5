// Folder mode end to end: a small local web app (tests/fixtures/folder_app)
// runs from a copy of its folder through the pavix scheme and reports what it
// could load, store and call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge/socket.hpp"
#include "harness.hpp"

namespace pavix::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string SECRET = "secret beside the content folder";
constexpr std::size_t kBigSize = 20 * 1024 * 1024;

// The same hash the page computes: h = h * 31 + byte, modulo 2^32.
std::uint32_t hash_bytes(const std::string& bytes) {
  std::uint32_t h = 0;
  for (unsigned char b : bytes) h = h * 31U + b;
  return h;
}

std::string big_file_bytes() {
  std::string bytes(kBigSize, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  }
  return bytes;
}

// A loopback UDP socket that the page's native calls send to.
class UdpSink {
 public:
  UdpSink() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("udp sink");
    }
    port_ = ntohs(addr.sin_port);
  }
  int port() const { return port_; }
  // A datagram already waiting, without blocking.
  std::string take() const {
    char buffer[2048];
    const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return got < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// <tmp>/secret.txt beside <tmp>/site/app, a copy of the fixture app, so that
// "../../secret.txt" from the content folder names a real file.
class FolderMode : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = root_.path() / "site" / "app";
    fs::create_directories(app_.parent_path());
    fs::copy(fs::path(PAVIX_TEST_FIXTURES) / "folder_app", app_, fs::copy_options::recursive);
    root_.write("secret.txt", SECRET);
  }

  void write_config(const json& config) const {
    std::ofstream(app_ / "config.json", std::ios::binary) << config.dump();
  }

  // Runs the app and returns its report.
  json run_app(const std::string& url, RunOptions options, std::string* err = nullptr) const {
    const json input = {{"url", url}, {"contentDir", app_.string()}, {"timeout", 60}};
    Finished run = run_to_end(input.dump() + "\n", std::move(options));
    if (err) *err = run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    const json result = json::parse(run.out, nullptr, false);
    const bool done = result.is_object() && result.value("button", "") == "done";
    EXPECT_TRUE(done) << run.out << run.err;
    if (!done) return json::object();
    return json::parse(result.value("value", "{}"));
  }

  TempDir root_;
  TempDir data_home_;
  fs::path app_;
  UdpSink udp_;
};

// A sparse file larger than memory and swap together, so that reading it
// whole must fail to allocate; empty when that cannot be arranged safely
// (with overcommit always on, the allocation would succeed and fill memory).
std::string sparse_file_beyond_memory(const fs::path& path) {
  if (command_output("cat /proc/sys/vm/overcommit_memory") == "1") return {};
  std::uintmax_t kib = 0;
  std::ifstream meminfo("/proc/meminfo");
  for (std::string name, unit; meminfo >> name;) {
    std::uintmax_t value = 0;
    meminfo >> value >> unit;
    if (name == "MemTotal:" || name == "SwapTotal:") kib += value;
  }
  std::ofstream(path, std::ios::binary).flush();
  std::error_code ec;
  fs::resize_file(path, 2 * kib * 1024, ec);
  return ec ? std::string() : path.filename().string();
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(FolderMode, AppLoadsFromItsFolderAndKeepsItsStorage) {
  write_config({{"udpPort", udp_.port()}});
  RunOptions first;
  first.data_home = data_home_.path().string();
  first.env["PAVIX_DEBUG"] = "1";
  std::string err;
  const json report = run_app("index.html#top", first, &err);
  ASSERT_FALSE(report.empty());

  EXPECT_EQ(report["origin"], "pavix://localhost");
  EXPECT_EQ(report["href"], "pavix://localhost/index.html#top");
  EXPECT_EQ(report["secure"], true);

  struct Expected {
    const char* path;
    int status;
    const char* type;
  };
  for (const Expected& e : {Expected{"index.html", 200, "text/html"},
                            Expected{"style.css", 200, "text/css"},
                            Expected{"app.js", 200, "text/javascript"},
                            Expected{"lib/checks.mjs", 200, "text/javascript"},
                            Expected{"img/logo.png", 200, "image/png"},
                            Expected{"data.json", 200, "application/json"},
                            Expected{"data.json#part", 200, "application/json"},
                            Expected{"hello%20world.txt", 200, "application/octet-stream"},
                            Expected{"missing.png", 404, "image/png"}}) {
    SCOPED_TRACE(e.path);
    const json& info = report["resources"][e.path];
    EXPECT_EQ(info["status"], e.status);
    EXPECT_EQ(info["type"], e.type);
    EXPECT_EQ(info["allowOrigin"], "*");
  }
  EXPECT_EQ(report["resources"]["data.json"]["text"], "{\"greeting\": \"hello from data.json\"}\n");
  EXPECT_EQ(report["resources"]["hello%20world.txt"]["text"], "a name with a space\n");
  EXPECT_EQ(report["resources"]["img/logo.png"]["size"], fs::file_size(app_ / "img/logo.png"));
  EXPECT_EQ(report["styled"], "rgb(1, 2, 3)");
  EXPECT_EQ(report["imageWidth"], 4);

  for (const auto& [path, info] : report["refused"].items()) {
    SCOPED_TRACE(path);
    EXPECT_EQ(info["status"], 404);
    const std::string body = info.value("text", "");
    EXPECT_TRUE(body.starts_with("404 Not Found: ")) << body;
    EXPECT_EQ(body.find(SECRET), std::string::npos);
  }
  EXPECT_EQ(report["refused"].size(), 2u);

  // The page API works: its storage, and a native call answered in the page.
  EXPECT_EQ(report["runs"], 1);
  EXPECT_EQ(report["udpSent"], true);
  EXPECT_EQ(udp_.take(), "folder app");

  // One diagnostic line per request, with the undecoded path and the joined one.
  EXPECT_EQ(count_of(err, "\xF0\x9F\x90\x9B Custom protocol: hello%20world.txt \xE2\x86\x92 \"" +
                              (app_ / "hello world.txt").string() + "\"\n"),
            1u)
      << err;

  // Same profile folder, the folder root as start page: the stored value is
  // still there, and a 20 MB file comes through whole.
  const std::string big = big_file_bytes();
  std::ofstream(app_ / "big.bin", std::ios::binary) << big;
  write_config({{"udpPort", udp_.port()}, {"big", "big.bin"}});
  RunOptions second;
  second.data_home = data_home_.path().string();
  const json again = run_app("pavix://localhost/", second);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again["href"], "pavix://localhost/");
  EXPECT_EQ(again["runs"], 2);
  EXPECT_EQ(again["big"]["size"], kBigSize);
  EXPECT_EQ(again["big"]["hash"], hash_bytes(big));

  const auto started = std::chrono::steady_clock::now();
  command_output("cat '" + (app_ / "big.bin").string() + "' > /dev/null");
  const double cat_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  std::cout << "[ timing ] 20 MB through the scheme: " << again["big"]["ms"] << " ms; cat: " << cat_ms
            << " ms\n";
  RecordProperty("big_file_ms", std::to_string(again["big"]["ms"].get<double>()));
  RecordProperty("cat_ms", std::to_string(cat_ms));
}

// Too large to read is not found, and the run goes on.
TEST_F(FolderMode, FileLargerThanMemoryIsNotFound) {
  const std::string huge = sparse_file_beyond_memory(app_ / "huge.bin");
  if (huge.empty()) GTEST_SKIP() << "memory overcommit is on: a file beyond memory would fill it";
  write_config({{"udpPort", udp_.port()}, {"huge", huge}});
  const json report = run_app("index.html", {});
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report["huge"]["status"], 404);
  EXPECT_EQ(report["huge"]["type"], "application/octet-stream");
}

// Without `url` the folder is not served: the message page shows, and the
// scheme answers nothing.
TEST_F(FolderMode, ContentDirWithoutUrlShowsTheMessagePage) {
  const json input = {
      {"contentDir", app_.string()},
      {"html", "<script>fetch('pavix://localhost/index.html').then("
               "()=>sendResult('served'),()=>sendResult('not served'))</script>"},
      {"buttons", {"served", "not served"}},
      {"timeout", 60}};
  RunOptions options;
  options.env["PAVIX_DEBUG"] = "1";
  const Finished run = run_to_end(input.dump() + "\n", options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json::parse(run.out, nullptr, false)["button"], "not served") << run.out << run.err;
  EXPECT_EQ(run.err.find("Custom protocol"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace pavix::e2e
