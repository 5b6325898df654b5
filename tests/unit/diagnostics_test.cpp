#include "base/diagnostics.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "records/parsed_options.hpp"
#include "launch_test_support.hpp"

namespace pavix {
namespace {

// Sets PAVIX_DEBUG (or removes it) and puts back what was there.
class DebugVariable : public ::testing::Test {
 protected:
  void SetUp() override {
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

}  // namespace
}  // namespace pavix
