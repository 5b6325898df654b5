/*
 * Checks parse_options, which turns one JSON options record into MessageBoxOptions, and the
 * package.json version lookup behind the default title. The record is either an object keyed by
 * member name or an array that gives members by position. Accepted texts go through accepted()
 * with a check lambda per case, and rejected texts go through expect_rejected with a piece of the
 * expected error. A further table compares the full OptionsNotes hint, and another test collects
 * warnings for unknown names. The VersionLookup fixture puts package.json files at chosen heights
 * above a fake executable directory to show which one lookup_version_from reads.
 */
#include "records/options.hpp"

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "records/version_lookup.hpp"
#include "launch_test_support.hpp"

namespace pavix {
namespace {

// Every accepted case goes through this helper, so the check lambdas get MessageBoxOptions itself
// rather than the parse result. The text is passed along with it.
MessageBoxOptions accept(std::string_view text) {
  return testing::accepted(parse_options(text), text);
}

// This is the title the parser must produce when none is given: the name followed by the looked-up
// version, or by PAVIX_VERSION when the lookup finds none.
std::string default_title() { return "pavix " + lookup_version().value_or(PAVIX_VERSION); }

// Builds depth opening brackets followed by depth closing ones; depth 3 gives "[[[]]]". Inside
// {"deep":...} this makes depth+1 levels, counting the record's braces.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseOptions, EmptyObjectTakesEveryDefault) {
  MessageBoxOptions o = accept("{}");
  EXPECT_EQ(o.title, default_title());
  EXPECT_EQ(o.width, 600);
  EXPECT_EQ(o.height, 400);
  EXPECT_EQ(o.buttons, std::vector<std::string>{"OK"});
  EXPECT_TRUE(o.escapeCloses);
  // Every boolean except escapeCloses defaults to false.
  EXPECT_FALSE(o.allowInput || o.autoSize || o.alwaysOnTop || o.fullscreen || o.debug ||
               o.dev || o.reset || o.service);
  // Every optional member stays unset when the record is {}.
  EXPECT_FALSE(o.message || o.html || o.url || o.size || o.pos || o.defaultValue ||
               o.inputPlaceholder || o.timeout || o.zoom || o.icon || o.initScript ||
               o.initScriptPath || o.contentDir);
}

// One accepted input and the assertions its parsed options must meet.
struct Accepted {
  std::string text;
  std::function<void(const MessageBoxOptions&)> check;
};

TEST(ParseOptions, AcceptedTexts) {
  const Accepted cases[] = {
      {R"({"Title":"wrong case"})", [](auto& o) { EXPECT_EQ(o.title, default_title()); }},
      {R"({"title":"T","width":-5,"height":2147483647})",
       [](auto& o) {
         // Width and height are plain i32: a negative width and the largest int pass through
         // unchanged, with no range check beyond the type.
         EXPECT_EQ(o.title, "T");
         EXPECT_EQ(o.width, -5);
         EXPECT_EQ(o.height, 2147483647);
       }},
      {R"({"width":-2147483648})", [](auto& o) { EXPECT_EQ(o.width, -2147483648); }},
      {R"({"zoom":150})", [](auto& o) { EXPECT_EQ(o.zoom, 150.0); }},
      {R"({"zoom":-1.25e1})", [](auto& o) { EXPECT_EQ(o.zoom, -12.5); }},
      {R"({"timeout":0})", [](auto& o) { EXPECT_EQ(o.timeout, 0u); }},
      {R"({"timeout":18446744073709551615})",
       [](auto& o) { EXPECT_EQ(o.timeout, 18446744073709551615u); }},
      {R"({"buttons":[]})", [](auto& o) { EXPECT_TRUE(o.buttons.empty()); }},
      {R"({"buttons":["Yes","No","é 🐛"]})",
       [](auto& o) { EXPECT_EQ(o.buttons, (std::vector<std::string>{"Yes", "No", "é 🐛"})); }},
      {R"({"size":[800,600],"pos":[10,20]})",
       [](auto& o) {
         // In the array forms, size is [width,height] and pos is [x,y]. A two-element pos leaves
         // screen unset.
         ASSERT_TRUE(o.size && o.pos);
         EXPECT_EQ(o.size->width, 800);
         EXPECT_EQ(o.size->height, 600);
         EXPECT_EQ(o.pos->x, 10);
         EXPECT_EQ(o.pos->y, 20);
         EXPECT_FALSE(o.pos->screen);
       }},
      {R"({"size":{"height":2,"width":1,"depth":3},"pos":{"y":-2,"x":-1,"screen":1}})",
       [](auto& o) {
         // The object forms take members in any order. The extra "depth" inside size does not fail
         // the parse.
         EXPECT_EQ(o.size->width, 1);
         EXPECT_EQ(o.size->height, 2);
         EXPECT_EQ(o.pos->x, -1);
         EXPECT_EQ(o.pos->screen, 1);
       }},
      {R"({"pos":[1,2,null],"size":null})",
       [](auto& o) {
         // A null third pos element leaves screen unset. "size":null gives no size rather than an
         // error.
         EXPECT_FALSE(o.pos->screen);
         EXPECT_FALSE(o.size);
       }},
      {R"({"message":null,"html":"<b>x</b>","url":null,"icon":"i.png"})",
       [](auto& o) {
         // A null optional string is the same as leaving the member out.
         EXPECT_FALSE(o.message);
         EXPECT_EQ(o.html, "<b>x</b>");
         EXPECT_EQ(o.icon, "i.png");
       }},
      {R"({"other":{"deep":[1,{"a":null}],"x":"y"},"more":null,"title":"kept"})",
       [](auto& o) { EXPECT_EQ(o.title, "kept"); }},
      {R"({"fallback":"index.html","navigationOrigins":["https://id.example"]})",
       [](auto& o) {
         EXPECT_EQ(o.fallback, "index.html");
         EXPECT_EQ(o.navigationOrigins, std::vector<std::string>{"https://id.example"});
       }},
      {R"({"navigationOrigins":null})", [](auto& o) { EXPECT_FALSE(o.navigationOrigins); }},
      {R"({"escapeCloses":false,"service":true,"fullscreen":true})",
       [](auto& o) { EXPECT_FALSE(o.escapeCloses); EXPECT_TRUE(o.service && o.fullscreen); }},
      {" \r\n\t{\"title\":\"spaced\"} \n", [](auto& o) { EXPECT_EQ(o.title, "spaced"); }},
      {R"([])", [](auto& o) { EXPECT_EQ(o.title, default_title()); }},
      {R"(["T",null,"<p>"])",
       [](auto& o) {
         // In the array form, elements fill members by position: title, then message, then html.
         // Members past the end of a short array keep their defaults, as width 600 and
         // escapeCloses true show.
         EXPECT_EQ(o.title, "T");
         EXPECT_FALSE(o.message);
         EXPECT_EQ(o.html, "<p>");
         EXPECT_EQ(o.width, 600);
         EXPECT_TRUE(o.escapeCloses);
       }},
      {R"(["T",null,null,null,[1,2],3,4,{"x":5,"y":6},["A"],"d","p",true,7,true,true,true,
          90.5,true,"ic",true,false,true,"js","js.path",true,"dir"])",
       [](auto& o) {
         // Counting elements from 1: element 5 is size, 7 height, 8 pos, 11 inputPlaceholder, 13
         // timeout, 17 zoom, 21 escapeCloses, 24 initScriptPath, 25 service and 26 contentDir. Pos
         // takes its object form here even though the record is an array.
         EXPECT_EQ(o.size->height, 2);
         EXPECT_EQ(o.height, 4);
         EXPECT_EQ(o.pos->y, 6);
         EXPECT_EQ(o.inputPlaceholder, "p");
         EXPECT_EQ(o.timeout, 7u);
         EXPECT_EQ(o.zoom, 90.5);
         EXPECT_FALSE(o.escapeCloses);
         EXPECT_EQ(o.initScriptPath, "js.path");
         EXPECT_TRUE(o.service);
         EXPECT_EQ(o.contentDir, "dir");
       }},
      // 128 levels in all, counting the record's own braces.
      {"{\"deep\":" + nested_arrays(127) + "}", [](auto& o) { EXPECT_EQ(o.width, 600); }},
  };
  for (const auto& c : cases) {
    // All cases share one test, so the trace puts the input next to any failed expectation.
    SCOPED_TRACE(c.text);
    c.check(accept(c.text));
  }
}

// An input the parser must refuse, and a piece of text its error must contain.
struct Rejected {
  std::string text;
  std::string fragment;
};

TEST(ParseOptions, RejectedTexts) {
  const Rejected cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"title\":\"abc", "EOF while parsing a string at line 1 column 13"},
      {"{\n", " at line 2 column 0"},
      {R"({"title":"a","title":"b"})", "duplicate field `title` at line 1 column 20"},
      {R"({"message":null,"message":"x"})", "duplicate field `message`"},
      {R"({"pos":{"x":1,"y":2,"x":3}})", "duplicate field `x`"},
      {R"({"pos":{"x":1}})", "missing field `y` at line 1 column 14"},
      {R"({"pos":{"y":1}})", "missing field `x`"},
      {R"({"size":{"width":1}})", "missing field `height`"},
      {R"({"size":{}})", "missing field `width`"},
      {R"({"size":[800]})", "invalid length 1, expected struct Size with 2 elements"},
      {R"({"size":[1,2,3]})", "expected struct Size with 2 elements"},
      {R"({"pos":[1]})", "invalid length 1, expected struct Position with 3 elements"},
      {R"({"pos":[1,2,3,4]})", "expected struct Position with 3 elements"},
      {R"({"width":600.0})", "invalid type: floating point `600.0`, expected i32 at line 1 column 14"},
      {R"({"width":1e2})", "invalid type: floating point `1e2`, expected i32"},
      {R"({"width":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"height":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"timeout":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {R"({"timeout":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"timeout":18446744073709551616})", "expected u64"},
      {R"({"timeout":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"title":null})", "invalid type: null, expected a string"},
      {R"({"width":null})", "invalid type: null, expected i32"},
      {R"({"buttons":null})", "invalid type: null, expected a sequence"},
      {R"({"buttons":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"navigationOrigins":"https://id.example"})", "expected a sequence"},
      {R"({"fullscreen":null})", "invalid type: null, expected a boolean"},
      {R"({"debug":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"zoom":"big"})", "expected f64"},
      {R"({"size":"x"})", "invalid type: string \"x\", expected struct Size at line 1 column 11"},
      {R"({"pos":true})", "invalid type: boolean `true`, expected struct Position"},
      {R"("x")", "invalid type: string \"x\", expected struct MessageBoxOptions at line 1 column 3"},
      {"42", "invalid type: integer `42`, expected struct MessageBoxOptions at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}}", "trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"deep\":" + nested_arrays(128) + "}", "recursion limit exceeded at line 1 column 136"},
      // Meaning is checked as reading goes: the type error comes before the cut-off end.
      {R"({"title": 5, )", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"{\n  \"title\": \"a\",\n  \"title\": \"b\"\n}", "duplicate field `title` at line 3 column 9"},
      {"{\n\"width\": 1.5\n}", "expected i32 at line 2 column 12"},
      {"{\"pos\": {\n\"x\": 1\n}}", "missing field `y` at line 3 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the given fragment is compared, not the whole error text.
    testing::expect_rejected(parse_options(c.text), c.fragment);
  }
}

// The array form takes up to 28 elements, one per member, so a 29th element is refused and the
// error carries the count 28.
TEST(ParseOptions, ArrayFormHoldsAtMostEveryMember) {
  // All 28 members with their default values, in declaration order.
  const std::string all =
      R"(["T",null,null,null,null,600,400,null,["OK"],null,null,false,null,false,false,false,)"
      R"(null,false,null,false,true,false,null,null,false,null,null,null)";
  EXPECT_TRUE(parse_options(all + "]").ok());
  testing::expect_rejected(parse_options(all + ",null]"),
                           "struct MessageBoxOptions with 28 elements");
}

// What a person is told besides the reader's words: the hint names what to
// change, in the words of the member that was wrong.
TEST(ParseOptions, RejectionsComeWithAHintOnWhatToChange) {
  // Member numbers count from 1 in the array-form order: width is member 6, as its element
  // position in the array case confirms. A nested field is counted within its own struct, so y is
  // member 2 of the 3 in pos.
  const struct {
    std::string text;
    std::string hint;  // the whole hint
  } cases[] = {
      {"", R"(pavix reads one JSON options record on standard input, for example: echo '{"message":"Hello"}' | pavix (see pavix --help))"},
      {" \t", R"(pavix reads one JSON options record on standard input, for example: echo '{"message":"Hello"}' | pavix (see pavix --help))"},
      {"{", "the whole record goes on the first line of standard input (jq -c writes it so), or "
            "leave the first line blank and send the record after it"},
      {R"({"title":"unfinished)", "the whole record goes on the first line of standard input (jq -c "
                                  "writes it so), or leave the first line blank and send the record "
                                  "after it"},
      {R"({"height":1e3})", "`height` (member 7 of the 28 in the record) takes an integer from "
                            "-2147483648 to 2147483647"},
      {R"({"buttons":"OK"})", "`buttons` (member 9 of the 28 in the record) takes an array of "
                              R"(strings, such as ["No","Yes"])"},
      {R"({"buttons":["OK",1]})", "`buttons` (member 9 of the 28 in the record) takes an array of "
                                  R"(strings, such as ["No","Yes"])"},
      {R"({"timeout":-1})", "`timeout` (member 13 of the 28 in the record) takes whole seconds, an "
                            "integer from 0 to 9000000000 (about 285 years), or null for none"},
      {R"({"fullscreen":null})", "`fullscreen` (member 16 of the 28 in the record) takes true or false"},
      {R"({"size":{"width":1}})", R"(`size` (member 5 of the 28 in the record) takes an object {"width":W,"height":H}, an array [W,H], or null)"},
      {R"({"pos":[1,"2"]})", "`y` of `pos` (member 2 of 3) takes an integer from -2147483648 to "
                             "2147483647"},
      {R"({"pos":{"x":1,"y":2,"screen":"0"}})", "`screen` of `pos` (member 3 of 3) takes an integer, or null"},
      // In the array form the position is the element's.
      {R"(["T",null,null,null,null,"600"])", "`width` (member 6 of the 28 in the record) takes an "
                                             "integer from -2147483648 to 2147483647"},
      {R"(["T",null,null,null,null,600,400,null,["OK"],null,null,false,null,false,false,false,)"
       R"(null,false,null,false,true,false,null,null,false,null,null,null,null])",
       R"(the record is a JSON object such as {"message":"Hello","buttons":["No","Yes"]}, or an array of at most 28 members in the order of the table in pavix(1))"},
      {"true", R"(the record is a JSON object such as {"message":"Hello","buttons":["No","Yes"]}, or an array of at most 28 members in the order of the table in pavix(1))"},
      {R"({"title":"a","title":"b"})", "give each member only once"},
      {"{\"deep\":" + nested_arrays(128) + "}", "nothing may be nested deeper than 128 levels"},
      {R"({"title":"a"}})", "the options record must be valid JSON; jq -c . record.json checks a "
                            "record and writes it on one line"},
      {R"({"title" "a"})", "the options record must be valid JSON; jq -c . record.json checks a "
                           "record and writes it on one line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    OptionsNotes notes;
    // The hint reaches the caller only through the OptionsNotes pointer, and the parse itself must
    // still fail.
    EXPECT_FALSE(parse_options(c.text, &notes).ok());
    EXPECT_EQ(notes.hint, c.hint);
  }
}

TEST(ParseOptions, UnknownMembersAreWarnedAboutWithTheNearestKnownName) {
  OptionsNotes notes;
  // Misspelled and wrong-case names get the nearest known name. "colour" is near none, so it gets
  // the plain warning. $schema and $comment produce no warning. The unknown "hieght" inside size
  // is named along with its parent.
  const auto parsed = parse_options(
      R"({"mesage":"m","tilte":"t","WIDTH":5,"contentdir":"d","size":{"width":1,"hieght":2,"height":2},)"
      R"("pos":[1,2],"colour":"red","url2":"x","$schema":"urn:x","$comment":"why"})",
      &notes);
  ASSERT_TRUE(parsed.ok());
  // Warnings keep the order in which the members appear, nested ones included.
  EXPECT_EQ(notes.warnings, (std::vector<std::string>{
                                "Warning: unknown member `mesage` skipped; did you mean `message`?",
                                "Warning: unknown member `tilte` skipped; did you mean `title`?",
                                "Warning: unknown member `WIDTH` skipped; did you mean `width`?",
                                "Warning: unknown member `contentdir` skipped; did you mean `contentDir`?",
                                "Warning: unknown member `hieght` in `size` skipped; did you mean `height`?",
                                "Warning: unknown member `colour` skipped",
                                "Warning: unknown member `url2` skipped; did you mean `url`?",
                            }));
  // An accepted record with warnings gets an empty hint.
  EXPECT_EQ(notes.hint, "");
}

// Each test gets a fresh TempDir, so package.json files from one test never reach another.
class VersionLookup : public ::testing::Test {
 protected:
  // The executable would sit in root/a/b/c/d: package.json files go to b
  // (two levels up), a (three) and root (four).
  std::filesystem::path exe_dir() const { return dir_.path() / "a/b/c/d"; }
  void SetUp() override { std::filesystem::create_directories(exe_dir()); }
  // Climbs levels_up parents from exe_dir and writes there in binary mode, so CRLF endings and
  // invalid bytes reach the file exactly as given.
  void write_package(int levels_up, std::string_view text) {
    std::filesystem::path at = exe_dir();
    for (int i = 0; i < levels_up; ++i) at = at.parent_path();
    std::ofstream(at / "package.json", std::ios::binary) << text;
  }

 private:
  testing::TempDir dir_;
};

TEST_F(VersionLookup, FindsTheVersionLineTwoLevelsUp) {
  // The version sits on a line of its own, below the name line.
  write_package(2, "{\n  \"name\": \"pkg\",\n  \"version\": \"1.2.3\",\n  \"x\": \"y\"\n}\n");
  EXPECT_EQ(lookup_version_from(exe_dir()), "1.2.3");
}

TEST_F(VersionLookup, OneLineFileYieldsTheVersionNotTheName) {
  // On a single line that holds both name and version, the version value is taken, not the first
  // string.
  write_package(3, R"({"name": "pkg", "version": "4.5.6", "main": "x.js"})");
  EXPECT_EQ(lookup_version_from(exe_dir()), "4.5.6");
}

TEST_F(VersionLookup, FourLevelsUpWithCrLfLines) {
  // The file four levels up is still a candidate, and the trailing \r of CRLF lines does not end
  // up in the version.
  write_package(4, "{\r\n\"version\":\"7.0.0-beta\"\r\n}\r\n");
  EXPECT_EQ(lookup_version_from(exe_dir()), "7.0.0-beta");
}

TEST_F(VersionLookup, NearerFileWinsWhenItYieldsAVersion) {
  write_package(2, R"({"version": "2.0.0"})");
  write_package(3, R"({"version": "3.0.0"})");
  // The search stops at the first candidate that yields a version, nearest first.
  EXPECT_EQ(lookup_version_from(exe_dir()), "2.0.0");
}

TEST_F(VersionLookup, UnusableFilesPassToTheNextCandidate) {
  write_package(2, "{\"version\": \"\xff\"}");               // not UTF-8
  write_package(3, "\"version\" is below\n\"version\": \"9\"");  // first line decides
  // Neither nearer file gives a version, so the search falls through to the file four levels up.
  write_package(4, "{\n\"version\": \"4.4.4\"\n}");
  EXPECT_EQ(lookup_version_from(exe_dir()), "4.4.4");
}

TEST_F(VersionLookup, AFifoInAPackageFilesPlaceIsPassedWithoutWaiting) {
  // Nobody writes to it: waiting on it would hold up start-up for good.
  ASSERT_EQ(::mkfifo((exe_dir().parent_path().parent_path() / "package.json").c_str(), 0600), 0);
  // The FIFO takes the two-levels-up candidate's place, so the lookup must skip it and still reach
  // the real file one level higher.
  write_package(3, R"({"version": "3.0.0"})");
  EXPECT_EQ(lookup_version_from(exe_dir()), "3.0.0");
}

TEST_F(VersionLookup, NoFileMeansNoVersion) {
  // With no candidate file at all, the result is nullopt rather than an empty string.
  EXPECT_EQ(lookup_version_from(exe_dir()), std::nullopt);
}

TEST(VersionText, LineRules) {
  // version_in_package_text reads one line. It needs the exact key "version" followed directly by
  // a colon, then optional spaces, then a closed string. A space before the colon, a number, an
  // open string or the longer key "versions" each give nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  \"version\": \"1.2.3\",", "1.2.3"},
      {"\"version\":\"1.0\",\"name\":\"x\"", "1.0"},
      {"\"version\" : \"1.0\"", std::nullopt},  // no quote-colon after the word
      {"\"version\": 5", std::nullopt},
      {"\"version\": \"open", std::nullopt},
      {"\"versions\": \"1\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(version_in_package_text(text), expected) << text;
  }
}

}  // namespace
}  // namespace pavix
