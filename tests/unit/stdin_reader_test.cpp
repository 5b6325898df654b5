#include "launch/stdin_reader.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/unicode_text.hpp"
#include "launch_test_support.hpp"

namespace pavix {
namespace {

// A reader over a pipe that already holds `input` and whose writer is gone.
class PipeInput {
 public:
  explicit PipeInput(std::string_view input) {
    // Larger inputs than the pipe holds are written while the reader reads.
    writer_ = std::thread([this, input = std::string(input)] {
      testing::write_fully(pipe_.write_end.get(), input);
      pipe_.write_end.reset();
    });
  }
  ~PipeInput() {
    // Whatever a failed test left unread must not keep the writer blocked.
    testing::read_all(pipe_.read_end.get());
    writer_.join();
  }
  PipeInput(const PipeInput&) = delete;
  PipeInput& operator=(const PipeInput&) = delete;
  StdinReader& reader() { return reader_; }

 private:
  testing::Pipe pipe_;
  StdinReader reader_{pipe_.read_end.get()};
  std::thread writer_;
};

std::string options_text(StdinReader& reader) {
  auto read = reader.read_options_text();
  if (!read) {
    ADD_FAILURE() << "read failed: " << read.error();
    return {};
  }
  return read.value();
}

std::vector<std::string> remaining_lines(StdinReader& reader) {
  std::vector<std::string> lines;
  while (auto line = reader.read_line()) lines.push_back(*line);
  return lines;
}

TEST(StdinReader, OptionsTextIsTheTrimmedFirstLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\"a\":1}\nrest", "{\"a\":1}"},
      {" \t{}\t \r\n", "{}"},
      {"\u3000\u00a0{}\u2028\u0085\u205f\n", "{}"},
      {"{}", "{}"},
      {"\u200b{}\n", "\u200b{}"},  // zero-width space is not white space
      // A blank first line: the rest of the input is the text, untouched.
      {" \n{\n\"title\": \"x\"\n}\n", "{\n\"title\": \"x\"\n}\n"},
      {"\r\n\u3000\n {} \n", "\u3000\n {} \n"},
      {"", ""},
      {"\n", ""},
      {"\n\xff{}", ""},  // the rest is not text: nothing is used
  };
  for (const auto& [input, expected] : cases) {
    PipeInput pipe(input);
    EXPECT_EQ(options_text(pipe.reader()), expected) << input;
  }
}

TEST(StdinReader, FirstLineThatIsNotUtf8IsAReadFailure) {
  PipeInput pipe("{\"title\":\"\xc3\x28\"}\n{}\n");
  auto read = pipe.reader().read_options_text();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "stream did not contain valid UTF-8");
}

TEST(StdinReader, ReadErrorIsDescribedWithItsCode) {
  testing::Pipe pipe;
  StdinReader reader(pipe.write_end.get());  // reading a write end fails with EBADF
  auto read = reader.read_options_text();
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().find("(os error 9)"), std::string::npos) << read.error();
  EXPECT_EQ(reader.read_line(), std::nullopt);
}

TEST(StdinReader, LinesAfterTheOptionsLineAreKept) {
  PipeInput pipe("{}\nfirst\r\n\n  \nlast without end");
  EXPECT_EQ(options_text(pipe.reader()), "{}");
  EXPECT_EQ(remaining_lines(pipe.reader()),
            (std::vector<std::string>{"first", "", "  ", "last without end"}));
}

TEST(StdinReader, BlankFirstLineLeavesNothingForLines) {
  PipeInput pipe("\n{}\nmore\n");
  EXPECT_EQ(options_text(pipe.reader()), "{}\nmore\n");
  EXPECT_EQ(pipe.reader().read_line(), std::nullopt);
}

TEST(StdinReader, LineThatIsNotUtf8IsSkippedWithAWarning) {
  PipeInput pipe("{}\nok\n\xff\nbad \xc3\x28\r\nafter\n\xe2\x82");
  options_text(pipe.reader());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(remaining_lines(pipe.reader()), (std::vector<std::string>{"ok", "after"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: skipped input line 3: not valid UTF-8\n"
            "Warning: skipped input line 4: not valid UTF-8\n"
            "Warning: skipped input line 6: not valid UTF-8\n");
}

TEST(StdinReader, LinesLongerThanOneReadArriveWhole) {
  std::string options = "{\"html\":\"" + std::string(100000, 'h') + "\"}";
  std::string line(70000, 'x');
  PipeInput pipe(options + "\n" + line + "\nend\n");
  EXPECT_EQ(options_text(pipe.reader()), options);
  EXPECT_EQ(remaining_lines(pipe.reader()), (std::vector<std::string>{line, "end"}));
}

TEST(StdinReader, LoneCarriageReturnAtTheEndStays) {
  PipeInput pipe("{}\na\r");
  options_text(pipe.reader());
  EXPECT_EQ(pipe.reader().read_line(), "a\r");
}

// The loop reads only when the pipe holds something: each call hands out
// the whole lines read so far and keeps a partial one for the next; the end
// of input hands out the last one. Bad lines are counted and skipped as
// read_line skips them.
TEST(StdinReader, ReadyLinesComeWholeAndInOrder) {
  testing::Pipe pipe;
  StdinReader reader(pipe.read_end.get());
  testing::write_fully(pipe.write_end.get(), "{}\nfirst\r\nsec");
  ASSERT_EQ(options_text(reader), "{}");
  std::vector<std::string> lines;
  auto hand = [&lines](std::string line) { lines.push_back(std::move(line)); };
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(reader.read_ready(1 << 20, hand));
  EXPECT_EQ(lines, (std::vector<std::string>{"first"}));
  const std::string long_line(200000, 'x');  // more than one read of the pipe
  std::thread writer([&] {
    testing::write_fully(pipe.write_end.get(), "ond\n\xff\n\n" + long_line + "\nlast");
    pipe.write_end.reset();
  });
  while (reader.read_ready(1 << 20, hand)) {
  }
  writer.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: skipped input line 4: not valid UTF-8\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "", long_line, "last"}));
}

TEST(IsBlank, OnlyUnicodeWhiteSpace) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},           {" \t\r\n\v\f", true}, {"\u3000\u00a0\u1680\u2000\u200a", true},
      {"\u2028\u2029\u202f", true}, {"\u200b", false},  {" x ", false},
      {"\xff", false},
  };
  for (const auto& [text, blank] : cases) EXPECT_EQ(is_blank(text), blank) << text;
}

TEST(Utf8, StrictValidity) {
  const std::pair<const char*, bool> cases[] = {
      {"plain", true},        {"é 🐛 \u3000", true},  {"\xf4\x8f\xbf\xbf", true},
      {"\xc0\xaf", false},    {"\xe0\x80\xaf", false}, {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false}, {"\xe2\x82", false},   {"\x80", false},
      {"\xf8\x88\x80\x80\x80", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(text), valid) << text;
    // ASCII is checked eight bytes at a time: the same answer wherever the
    // sequence falls in or across those words.
    for (std::size_t before = 1; before <= 9; ++before) {
      const std::string padded = std::string(before, 'a') + text + std::string(9, 'a');
      EXPECT_EQ(is_valid_utf8(padded), valid) << text << " after " << before;
    }
  }
}

}  // namespace
}  // namespace pavix
