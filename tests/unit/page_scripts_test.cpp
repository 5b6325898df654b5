/*
 * Checks how assemble_page_script builds the page script from MessageBoxOptions. The pieces are a
 * configuration line with escapeCloses and reset, the page API, the initScript option, the
 * contents of initScriptPath, the title watcher and, when dev is set, the devtools opener.
 * Expected scripts are rebuilt from the same assets, so the tests pin order and line breaks rather
 * than asset text. Per-test temporary directories hold the init-script files.
 */
#include "page/page_scripts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "page/assets.hpp"

namespace pavix {
namespace {

namespace fs = std::filesystem;

// The configuration line that default options produce.
const std::string kDefaultConfig = "window.pavixConfig = { escapeCloses: true, reset: false };\n";

// The page API as every page gets it: after the window's keys.
std::string api() {
  return std::string(asset("window_keys.js")) + "(true, false);\n" + std::string(asset("page_api.js"));
}
// Each piece after the API starts with a newline, so an init script without a line end does not
// run into the watcher.
std::string title_watcher() { return "\n" + std::string(asset("title_watcher.js")); }
std::string devtools_opener() { return "\n" + std::string(asset("devtools_opener.js")); }

// A private directory for init-script files, removed after each test.
class PageScriptFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pavix-page-XXXXXX").string();
    // mkdtemp fills in XXXXXX in place, so the pattern becomes the created directory's path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes in binary so invalid UTF-8 bytes reach the file unchanged, and returns the full path
  // for use as initScriptPath.
  std::string write_file(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  fs::path dir_;
};

TEST(PageScript, ConfigurationLineCarriesBothFlags) {
  struct Case {
    bool escape_closes;
    bool reset;
    const char* line;
  };
  const Case cases[] = {
      {true, false, "window.pavixConfig = { escapeCloses: true, reset: false };\n"},
      {false, true, "window.pavixConfig = { escapeCloses: false, reset: true };\n"},
  };
  for (const auto& c : cases) {
    MessageBoxOptions options;
    options.escapeCloses = c.escape_closes;
    options.reset = c.reset;
    // Without initScript, initScriptPath or dev, only the flags vary the script.
    EXPECT_EQ(assemble_page_script(options).script, c.line + api() + title_watcher());
  }
}

TEST(PageScript, PiecesFollowInOrderEachOnItsOwnLine) {
  MessageBoxOptions options;
  options.initScript = "var fromOption = 1; // no line end";
  options.dev = true;
  // The option script gets a newline before it but none after; the title watcher's leading newline
  // separates it from what follows.
  EXPECT_EQ(assemble_page_script(options).script,
            kDefaultConfig + api() + "\n" + *options.initScript + title_watcher() +
                devtools_opener());
}

TEST_F(PageScriptFiles, FileContentFollowsInitScript) {
  MessageBoxOptions options;
  options.initScript = "var a = 1;";
  options.initScriptPath = write_file("init.js", "var b = 'ünï';\n");
  options.dev = true;
  const PageScript built = assemble_page_script(options);
  EXPECT_FALSE(built.warning);
  // The option script comes before the file's contents. The file's bytes, including non-ASCII text
  // and its own final newline, are kept as they are.
  EXPECT_EQ(built.script, kDefaultConfig + api() + "\nvar a = 1;" + "\nvar b = 'ünï';\n" +
                              title_watcher() + devtools_opener());
}

TEST_F(PageScriptFiles, EmptyFileIsReadable) {
  MessageBoxOptions options;
  options.initScriptPath = write_file("empty.js", "");
  const PageScript built = assemble_page_script(options);
  EXPECT_FALSE(built.warning);
  // An empty file still adds its separating newline and no warning, whereas an unreadable file
  // adds nothing at all.
  EXPECT_EQ(built.script, kDefaultConfig + api() + "\n" + title_watcher());
}

TEST_F(PageScriptFiles, UnreadableFileIsLeftOutWithWarning) {
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {(dir_ / "missing.js").string(), "No such file or directory (os error 2)"},
      {dir_.string(), "Is a directory (os error 21)"},
      {write_file("latin1.js", "var s = '\xE9';"), "file does not contain valid UTF-8"},
      {write_file("cut.js", "ok \xE2\x82"), "file does not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    MessageBoxOptions options;
    options.initScriptPath = c.path;
    const PageScript built = assemble_page_script(options);
    // The warning names the path as given, followed by the reason; the last two cases are an
    // invalid byte and a cut-off multibyte sequence.
    EXPECT_EQ(built.warning, "Warning: could not read init_script_path " + c.path + ": " + c.reason);
    EXPECT_EQ(built.script, kDefaultConfig + api() + title_watcher());
  }
}

TEST(PageScript, BuildWritesTheWarningAsOneLine) {
  MessageBoxOptions options;
  options.initScriptPath = "/nonexistent-pavix-dir/init.js";
  ::testing::internal::CaptureStderr();
  // build_page_script prints the warning to standard error with one trailing newline instead of
  // returning it.
  const std::string script = build_page_script(options);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: could not read init_script_path /nonexistent-pavix-dir/init.js: "
            "No such file or directory (os error 2)\n");
  EXPECT_EQ(script, kDefaultConfig + api() + title_watcher());
}

}  // namespace
}  // namespace pavix
