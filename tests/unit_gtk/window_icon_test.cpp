/*
 * Checks where the window icon comes from by running select_icon over a table of cases: icon files
 * placed beside the executable, in share/pavix or in the working folder, good or corrupt, with or
 * without an icon option. Each case builds its files under a fresh TempDir, makes the work folder
 * current, captures standard error around the one call, then compares the exact warning lines and
 * which image won. Images are told apart by their size. A second test uses a platform that offers
 * only monitors, to check the order in which window_attributes prints its two warnings.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fake_platform.hpp"
#include "loop/window_builder.hpp"

namespace pavix {
namespace {

namespace fs = std::filesystem;
using testing::StderrCapture;
using testing::TempDir;

// ShareDir is <exe dir>/../share/pavix, where an installed binary's icon lives.
enum class Where { ExeDir, ShareDir, WorkDir };
// Corrupt writes plain text under an image name, so the decoder fails on it and its own error
// message follows the fixed warning prefix.
enum class Content { Ico, Png, Corrupt };

struct IconFile {
  Where where;
  const char* name;
  Content content;
  int width = 1;  // good images only; tells apart which file became the icon
  int height = 1;
};

// Unknown gives select_icon no search folder at all; NotUnicode puts a 0xff byte in the folder
// name, which is not valid UTF-8.
enum class ExeDir { Known, Unknown, NotUnicode };

// One table row; its fields in order are name, files, exe_dir, icon_option, warnings and
// icon_size, which is the order used in the aggregate initializers below.
struct IconCase {
  const char* name;
  std::vector<IconFile> files;
  ExeDir exe_dir = ExeDir::Known;
  std::optional<std::string> icon_option;  // "{exe}" stands for the executable's folder,
                                           // "{share}" for {exe}/../share/pavix
  // Expected standard error lines, "{exe}" as above. A line ending in ": "
  // is followed by the decoder's own words.
  std::vector<std::string> warnings;
  // Expected width and height of the chosen icon, or nullopt when select_icon must return no icon.
  std::optional<std::pair<int, int>> icon_size;
};

// Lets gtest print a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const IconCase& c, std::ostream* os) { *os << c.name; }

// Replaces only the first occurrence of each placeholder. {share} is derived from the executable
// folder's parent, for example root/bin gives root/share/pavix, which is where IconSearch writes
// ShareDir files.
std::string with_exe_dir(std::string text, const fs::path& exe_dir) {
  if (auto at = text.find("{exe}"); at != std::string::npos) text.replace(at, 5, exe_dir.string());
  const fs::path share = exe_dir.parent_path() / "share" / "pavix";
  if (auto at = text.find("{share}"); at != std::string::npos) text.replace(at, 7, share.string());
  return text;
}

// ASSERT_* inside a void helper records the failure and returns from this helper only; the calling
// test goes on.
void write_image(const fs::path& file, Content content, int width, int height) {
  if (content == Content::Corrupt) {
    std::ofstream(file, std::ios::binary) << "not an image";
    return;
  }
  // Builds an 8-bit RGBA image filled with 0x336699ff, so the test can later expect red byte 0x33
  // at rgba[0] and alpha 0xff at rgba[3].
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  ASSERT_NE(pixbuf, nullptr);
  gdk_pixbuf_fill(pixbuf, 0x336699ff);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), content == Content::Ico ? "ico" : "png",
                                     &error, nullptr);
  // The pixbuf is released before the assertion, so a failed save does not skip the unref.
  g_object_unref(pixbuf);
  ASSERT_TRUE(saved) << (error ? error->message : "");
}

// getline drops each newline, and a trailing newline adds no empty last line: "a\nb\n" gives {"a",
// "b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line count must match exactly, and non-empty output must end in a newline. An expected line
// ending in ": " only has to be a prefix with more text after it, which leaves room for the
// decoder's wording.
void expect_lines(const std::string& err, const std::vector<std::string>& expected) {
  auto lines = lines_of(err);
  ASSERT_EQ(lines.size(), expected.size()) << err;
  EXPECT_TRUE(err.empty() || err.back() == '\n') << err;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (expected[i].ends_with(": ")) {
      EXPECT_TRUE(lines[i].starts_with(expected[i]) && lines[i].size() > expected[i].size())
          << lines[i];
    } else {
      EXPECT_EQ(lines[i], expected[i]);
    }
  }
}

// Runs the test in a folder of its own: the last resort is pavix.ico in the
// current folder.
class InWorkDir {
 public:
  // Saves the current folder and restores it in the destructor, so later tests do not keep running
  // inside a deleted temp folder. Copying is deleted so the restore happens exactly once.
  explicit InWorkDir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~InWorkDir() { fs::current_path(saved_); }
  InWorkDir(const InWorkDir&) = delete;
  InWorkDir& operator=(const InWorkDir&) = delete;

 private:
  fs::path saved_;
};

class IconSearch : public ::testing::TestWithParam<IconCase> {
 protected:
  // Both spellings sit under the same TempDir, so the share folder below stays root/share/pavix
  // either way.
  fs::path exe_dir() const {
    return GetParam().exe_dir == ExeDir::NotUnicode ? root.path() / "bin\xff" : root.path() / "bin";
  }
  fs::path work_dir() const { return root.path() / "work"; }

  TempDir root;
  std::unique_ptr<Platform> gtk = make_gtk_platform();  // its decoder, no display needed
};

TEST_P(IconSearch, FindsTheIconOrSaysWhyNot) {
  const auto& c = GetParam();
  fs::create_directories(exe_dir());
  fs::create_directories(work_dir());
  for (const auto& f : c.files) {
    // ShareDir is always root/share/pavix, which is the parent of "bin" plus share/pavix; the test
    // relies on that for the share-folder cases.
    const fs::path dir = f.where == Where::ExeDir     ? exe_dir()
                         : f.where == Where::ShareDir ? root.path() / "share" / "pavix"
                                                      : work_dir();
    fs::create_directories(dir);
    write_image(dir / f.name, f.content, f.width, f.height);
  }
  MessageBoxOptions options;
  if (c.icon_option) options.icon = with_exe_dir(*c.icon_option, exe_dir());
  std::optional<fs::path> search_dir;
  // For Unknown, search_dir stays empty, so only the option or the work-folder pavix.ico can
  // supply an icon.
  if (c.exe_dir != ExeDir::Unknown) search_dir = exe_dir();

  // The folder switch and the capture start only after every file is written, so only
  // select_icon's own output is compared.
  InWorkDir in_work_dir(work_dir());
  StderrCapture err;
  auto icon = select_icon(options, search_dir, *gtk);
  const std::string text = err.text();

  std::vector<std::string> warnings;
  for (const auto& w : c.warnings) warnings.push_back(with_exe_dir(w, exe_dir()));
  expect_lines(text, warnings);
  ASSERT_EQ(icon.has_value(), c.icon_size.has_value()) << text;
  if (icon) {
    EXPECT_EQ(std::make_pair(icon->width, icon->height), *c.icon_size);
    // The pixels are four bytes each, for example 5x4 gives 80 bytes.
    EXPECT_EQ(icon->rgba.size(), static_cast<size_t>(icon->width) * icon->height * 4);
    EXPECT_EQ(icon->rgba[0], 0x33);
    EXPECT_EQ(icon->rgba[3], 0xff);
  }
}

// The warning for the bare pavix.ico tried in the current folder. Many cases end with it because
// that is the last place searched.
const std::string kNoWorkIco =
    "Failed to load icon pavix.ico: No such file or directory (os error 2)";

INSTANTIATE_TEST_SUITE_P(
    Window, IconSearch,
    ::testing::Values(
        IconCase{"nothing_anywhere", {}, ExeDir::Known, {}, {kNoWorkIco}, {}},
        IconCase{"ico_beside_exe", {{Where::ExeDir, "pavix.ico", Content::Ico, 3, 2}}, ExeDir::Known,
                 {}, {}, {{3, 2}}},
        IconCase{"ico_before_png",
                 {{Where::ExeDir, "pavix.ico", Content::Ico, 3, 2},
                  {Where::ExeDir, "pavix.png", Content::Png, 5, 4}},
                 ExeDir::Known, {}, {}, {{3, 2}}},
        IconCase{"png_beside_exe", {{Where::ExeDir, "pavix.png", Content::Png, 5, 4}}, ExeDir::Known,
                 {}, {}, {{5, 4}}},
        IconCase{"bad_ico_skips_png_then_work_dir",
                 {{Where::ExeDir, "pavix.ico", Content::Corrupt},
                  {Where::ExeDir, "pavix.png", Content::Png, 5, 4}},
                 ExeDir::Known, {},
                 {"Failed to load icon {exe}/pavix.ico: ", kNoWorkIco}, {}},
        IconCase{"bad_ico_then_good_work_dir_ico",
                 {{Where::ExeDir, "pavix.ico", Content::Corrupt},
                  {Where::WorkDir, "pavix.ico", Content::Ico, 7, 6}},
                 ExeDir::Known, {}, {"Failed to load icon {exe}/pavix.ico: "}, {{7, 6}}},
        IconCase{"bad_png_then_work_dir",
                 {{Where::ExeDir, "pavix.png", Content::Corrupt}}, ExeDir::Known, {},
                 {"Failed to load icon {exe}/pavix.png: ", kNoWorkIco}, {}},
        IconCase{"ico_in_share_dir", {{Where::ShareDir, "pavix.ico", Content::Ico, 3, 2}},
                 ExeDir::Known, {}, {}, {{3, 2}}},
        IconCase{"beside_exe_wins_over_share_dir",
                 {{Where::ExeDir, "pavix.png", Content::Png, 5, 4},
                  {Where::ShareDir, "pavix.ico", Content::Ico, 3, 2}},
                 ExeDir::Known, {}, {}, {{5, 4}}},
        IconCase{"bad_ico_beside_exe_skips_share_dir",
                 {{Where::ExeDir, "pavix.ico", Content::Corrupt},
                  {Where::ShareDir, "pavix.png", Content::Png, 5, 4}},
                 ExeDir::Known, {},
                 {"Failed to load icon {exe}/pavix.ico: ", kNoWorkIco}, {}},
        IconCase{"bad_share_dir_png_then_work_dir_ico",
                 {{Where::ShareDir, "pavix.png", Content::Corrupt},
                  {Where::WorkDir, "pavix.ico", Content::Ico, 7, 6}},
                 ExeDir::Known, {}, {"Failed to load icon {share}/pavix.png: "}, {{7, 6}}},
        IconCase{"work_dir_png_is_not_searched",
                 {{Where::WorkDir, "pavix.png", Content::Png, 5, 4}}, ExeDir::Known, {},
                 {kNoWorkIco}, {}},
        IconCase{"work_dir_ico", {{Where::WorkDir, "pavix.ico", Content::Ico, 7, 6}},
                 ExeDir::Known, {}, {}, {{7, 6}}},
        IconCase{"unknown_exe_dir",
                 {{Where::WorkDir, "pavix.ico", Content::Ico, 7, 6}}, ExeDir::Unknown, {}, {},
                 {{7, 6}}},
        IconCase{"unknown_exe_dir_nothing", {}, ExeDir::Unknown, {}, {kNoWorkIco}, {}},
        // The search names the file by its bare name, which then resolves in
        // the current folder.
        IconCase{"exe_dir_not_unicode", {{Where::ExeDir, "pavix.ico", Content::Ico, 3, 2}},
                 ExeDir::NotUnicode, {}, {kNoWorkIco, kNoWorkIco}, {}},
        IconCase{"option_wins_without_search",
                 {{Where::ExeDir, "pavix.ico", Content::Ico, 3, 2},
                  {Where::ExeDir, "own.png", Content::Png, 5, 4}},
                 ExeDir::Known, "{exe}/own.png", {}, {{5, 4}}},
        IconCase{"missing_option_has_no_fallback",
                 {{Where::ExeDir, "pavix.ico", Content::Ico, 3, 2},
                  {Where::WorkDir, "pavix.ico", Content::Ico, 7, 6}},
                 ExeDir::Known, "{exe}/missing.png",
                 {"Failed to load icon {exe}/missing.png: No such file or directory (os error 2)"}, {}},
        IconCase{"corrupt_option", {{Where::ExeDir, "own.ico", Content::Corrupt}}, ExeDir::Known,
                 "{exe}/own.ico", {"Failed to load icon {exe}/own.ico: "}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Monitors only; the window attributes read nothing else of the platform.
class MonitorsOnly : public Platform {
 public:
  // Every member except monitors aborts, so any other use of the platform ends the test at once.
  Result<void> prepare() override { std::abort(); }
  Waker waker() override { std::abort(); }
  // A single 800x600 monitor, so the requested screen 1 is reported as not found in the expected
  // text.
  Result<std::vector<MonitorRect>> monitors() override {
    return std::vector<MonitorRect>{{0, 0, 800, 600}};
  }
  Result<std::unique_ptr<PlatformWindow>> create_window(const WindowAttributes&) override {
    std::abort();
  }
  Result<std::unique_ptr<PlatformWebView>> create_web_view(PlatformWindow&,
                                                           WebViewConfig) override {
    std::abort();
  }
  std::string web_origin(const std::string&) override { std::abort(); }
  // Because decode_icon aborts, this test only passes if the missing file is reported without
  // reaching the decoder.
  Result<IconPixels> decode_icon(const std::string&) override { std::abort(); }
  void add_window_menu(PlatformWindow&, const std::vector<MenuItem>&,
                       std::function<void(int)>) override {
    std::abort();
  }
  std::unique_ptr<InputWatch> watch_input(int, std::function<bool()>) override { std::abort(); }
  [[noreturn]] void run(LoopHandler) override { std::abort(); }
};

TEST(WindowAttributes, ScreenWarningComesBeforeTheIconWarning) {
  TempDir dir;
  MessageBoxOptions options;
  options.pos = Position{10, 20, 1};
  options.icon = (dir.path() / "missing.ico").string();
  MonitorsOnly platform;
  StderrCapture err;
  // value() needs a result even after both warnings. The position is still kept as 10.0, 20.0, and
  // no icon is set.
  auto attrs = window_attributes(options, platform).value();
  EXPECT_EQ(err.text(),
            "Warning: Screen 1 not found, using primary monitor\n"
            "Failed to load icon " + *options.icon + ": No such file or directory (os error 2)\n");
  EXPECT_EQ(attrs.position, std::make_optional(std::make_pair(10.0, 20.0)));
  EXPECT_FALSE(attrs.icon);
}

}  // namespace
}  // namespace pavix
