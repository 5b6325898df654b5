/*
 * Tests the debug switch read from PAVIX_DEBUG, the diag and error-line writers, the one-line
 * summary of parsed message box options, and LineWriter, which writes whole lines to a descriptor
 * without blocking. Output is caught by pointing standard error at a pipe for the length of one
 * call and then reading that pipe to its end. The LineWriter tests instead let a small pipe fill,
 * read it in steps, and check that every line was either delivered or counted as lost.
 */
#include "base/diagnostics.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/posix_io.hpp"
#include "records/parsed_options.hpp"
#include "launch_test_support.hpp"

namespace pavix {
namespace {

// Sets PAVIX_DEBUG (or removes it) and puts back what was there.
class DebugVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only a set variable is saved. An absent one leaves saved_ empty, so TearDown removes the
    // variable instead of setting it to an empty value, which the switch would read as on.
    if (const char* value = std::getenv("PAVIX_DEBUG")) saved_ = value;
  }
  void TearDown() override { set(saved_); }
  static void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("PAVIX_DEBUG", value->c_str(), 1);
    } else {
      ::unsetenv("PAVIX_DEBUG");
    }
  }

 private:
  std::optional<std::string> saved_;
};

template <typename Write>
std::string captured_stderr(Write write) {
  testing::Pipe pipe;
  {
    testing::FdRedirect redirect(STDERR_FILENO, pipe.write_end.get());
    write();
  }
  // The write end is dropped after the redirect's scope has closed, so read_all can reach end of
  // file instead of waiting for more.
  pipe.write_end.reset();
  return testing::read_all(pipe.read_end.get());
}

TEST_F(DebugVariable, SwitchFollowsTheVariableAtEachCall) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", true}, {"1", true}, {"0", true},
      {"é", true},           {"\xff", false}, {"\xc3", false},
  };
  for (const auto& [value, on] : cases) {
    set(value);
    EXPECT_EQ(diagnostics_on(), on) << value.value_or("<absent>");
  }
}

TEST_F(DebugVariable, DiagWritesOnlyWhileOn) {
  set("");
  EXPECT_EQ(captured_stderr([] { diag("Entering fullscreen"); }),
            "\U0001F41B Entering fullscreen\n");
  set(std::nullopt);
  EXPECT_EQ(captured_stderr([] { diag("Entering fullscreen"); }), "");
  EXPECT_EQ(captured_stderr([] { write_error_line("DEBUG: Unknown action: x"); }),
            "DEBUG: Unknown action: x\n");
}

TEST(ParsedOptionsLine, ListsLabelsQuotedAndEscaped) {
  MessageBoxOptions options;
  options.title = "My \"title\"";
  options.buttons = {"OK", "Cancel"};
  // The title is written as it stands, quotes unescaped, while each button label is quoted and
  // escaped.
  EXPECT_EQ(parsed_options_line(options),
            R"(Parsed options: title=My "title", buttons=["OK", "Cancel"], fullscreen=false)");

  options.buttons = {"a\"b\\c", "line\nbreak\ttab\r", std::string("\x01\x7f\0", 3), "é 🐛",
                     "c1\xc2\x85"};
  options.fullscreen = true;
  EXPECT_EQ(parsed_options_line(options),
            "Parsed options: title=My \"title\", buttons=[\"a\\\"b\\\\c\", "
            "\"line\\nbreak\\ttab\\r\", \"\\u{1}\\u{7f}\\0\", \"é 🐛\", \"c1\\u{85}\"], "
            "fullscreen=true");

  options.buttons.clear();
  EXPECT_NE(parsed_options_line(options).find("buttons=[],"), std::string::npos);
}


// Reads what is in the pipe now, without waiting for more.
std::string drain(int fd) {
  std::string got;
  char buffer[65536];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // A zero timeout makes poll report only data already there, so drain returns at once on an
    // empty pipe.
    if (::poll(&ready, 1, 0) != 1) return got;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // Text that stops inside a line fails here, so a line cut short by the full pipe is never
  // counted as whole.
  EXPECT_EQ(start, text.size()) << "ends inside a line";
  return lines;
}

TEST(LineWriter, AFullPipeDropsWholeLinesAndCountsThemOnceItDrains) {
  testing::Pipe pipe;
  ::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096);
  // With the pipe shrunk to 4096 bytes and nobody reading, the long line alone overfills it;
  // write_line must return anyway, or the test would hang.
  LineWriter writer(pipe.write_end.get());
  // The caller's end stays as it was: only the writer's own is non-blocking.
  const int flags_before = ::fcntl(pipe.write_end.get(), F_GETFL);
  const std::string long_line(10000, 'x');  // more than the pipe holds
  int written = 0;
  writer.write_line("first");
  writer.write_line(long_line);
  written += 2;
  for (; written < 1002; ++written) writer.write_line("line " + std::to_string(written));
  EXPECT_EQ(::fcntl(pipe.write_end.get(), F_GETFL), flags_before);

  // Reading lets the cut line finish; a later line then reports the loss.
  std::string got;
  // Each round reads what arrived and writes one more line, so the loss notice has room to appear;
  // 20 rounds bound the wait.
  for (int round = 0; round < 20 && got.find("Warning: ") == std::string::npos; ++round, ++written) {
    got += drain(pipe.read_end.get());
    writer.write_line("tick " + std::to_string(written));
  }
  writer.write_line("last");
  ++written;
  got += drain(pipe.read_end.get());

  const auto lines = lines_of(got);
  ASSERT_GE(lines.size(), 4u) << got.substr(0, 200);
  EXPECT_EQ(lines[0], "first");
  EXPECT_EQ(lines[1], long_line);
  EXPECT_EQ(lines.back(), "last");
  std::size_t dropped = 0, notices = 0;
  for (const auto& l : lines) {
    if (!l.starts_with("Warning: ")) continue;
    ++notices;
    EXPECT_EQ(std::sscanf(l.c_str(), "Warning: %zu lines for standard error were dropped while "
                          "nobody read it", &dropped), 1) << l;
  }
  EXPECT_EQ(notices, 1u);
  EXPECT_GT(dropped, 0u);
  // Every line is either written or counted.
  EXPECT_EQ(lines.size() - notices + dropped, static_cast<std::size_t>(written));
}

TEST(LineWriter, WritesThroughToFilesAndClosedPipesWithoutComplaint) {
  testing::Pipe pipe;
  pipe.read_end.reset();  // nobody will ever read: every line is simply gone
  LineWriter gone(pipe.write_end.get());
  // Without ignoring SIGPIPE, writing into a pipe whose read end is closed would end the test
  // process.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);  // as pavix runs
  gone.write_line("nowhere");
  std::signal(SIGPIPE, previous);
  char name[] = "/tmp/pavix-lines-XXXXXX";
  const UniqueFd file(::mkstemp(name));
  ::unlink(name);
  LineWriter to_file(file.get());
  to_file.write_line("one");
  to_file.write_line("two");
  ::lseek(file.get(), 0, SEEK_SET);
  EXPECT_EQ(testing::read_all(file.get()), "one\ntwo\n");
}

}  // namespace
}  // namespace pavix
