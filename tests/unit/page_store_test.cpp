// The run's side of the page data store: the messages pages send it, and
// the script each new document starts with.
#include "webview/page_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "fake_platform.hpp"

namespace pavix {
namespace {

constexpr const char* kOrigin = "pavix://localhost";

// The call the tool appends to the script's function: "(known, [pairs]);".
std::string call_of(const std::string& script) {
  const auto open = script.rfind("})\n(");
  return open == std::string::npos ? std::string() : script.substr(open + 3);
}

TEST(PageStore, DocumentsStartWithTheCurrentValues) {
  testing::TempDir dir;
  PageStore store((dir.path() / "data.sqlite3").string(), kOrigin);
  for (const char* message : {R"({"_action":"store-save","key":"b","value":"\"\u2028\""})",
                              R"({"_action":"store-save","key":"a","value":"1"})",
                              R"({"_action":"store-adopt","key":"a","value":"old"})"}) {
    EXPECT_TRUE(store.take_message(nlohmann::json::parse(message)));
  }
  EXPECT_FALSE(store.take_message({{"_action", "minimize"}}));
  // The first look finds an origin the store had not been asked about:
  // that document offers what the web view kept before.
  const DocumentStartScripts first = store.document_scripts();
  EXPECT_EQ(call_of(first.page_world), "(false, [[\"a\",\"1\"],[\"b\",\"\\\"\\u2028\\\"\"]]);\n");
  EXPECT_EQ(call_of(first.tool_world), "([\"a\",\"b\"]);\n");
  EXPECT_TRUE(std::all_of(first.page_world.begin(), first.page_world.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  const DocumentStartScripts next = store.document_scripts();
  EXPECT_EQ(call_of(next.page_world), "(true, [[\"a\",\"1\"],[\"b\",\"\\\"\\u2028\\\"\"]]);\n");
  EXPECT_EQ(next.tool_world, "");
  store.take_message({{"_action", "store-clear"}});
  EXPECT_EQ(call_of(store.document_scripts().page_world), "(true, []);\n");
  store.take_message({{"_action", "store-save"}, {"key", "c"}, {"value", "3"}});
  store.clear();
  EXPECT_EQ(call_of(store.document_scripts().page_world), "(true, []);\n");
}

TEST(PageStore, AStoreThatCannotBeOpenedWarnsOnceAndRemovesNothing) {
  testing::TempDir dir;
  { std::ofstream(dir.path() / "plain") << "a file where the folder should be"; }
  testing::StderrCapture err;
  PageStore store((dir.path() / "plain" / "data.sqlite3").string(), kOrigin);
  EXPECT_TRUE(store.take_message({{"_action", "store-save"}, {"key", "k"}, {"value", "1"}}));
  EXPECT_TRUE(store.take_message({{"_action", "store-clear"}}));
  // Not known: the document keeps its own copy, as the web view kept it.
  EXPECT_EQ(call_of(store.document_scripts().page_world), "(false, []);\n");
  const std::string text = err.text();
  EXPECT_TRUE(text.starts_with("Warning: page data is kept for this run only: ")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace pavix
