#include "webview/web_view_setup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(FolderStartUrl, KeepsRelativeFoldersAndDropsThoseOfFullUrls) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"index.html", "pavix://localhost/index.html"},
      {"docs/start.html", "pavix://localhost/docs/start.html"},
      {"pavix://localhost/docs/start.html", "pavix://localhost/start.html"},
      {"http://pavix.localhost/a/b/app.html?x=1", "pavix://localhost/app.html?x=1"},
      {"https://example.test/app.html", "pavix://localhost/app.html"},
      // A full URL naming a folder leaves the start file empty: the root.
      {"pavix://localhost/docs/", "pavix://localhost/"},
      // A query and a fragment stay with the page; a "/" in them is no folder.
      {"demo.html?print-pdf", "pavix://localhost/demo.html?print-pdf"},
      {"pavix://localhost/a/demo.html?next=/b/c#s/2", "pavix://localhost/demo.html?next=/b/c#s/2"},
      // A leading "/" names the folder's root.
      {"/index.html", "pavix://localhost/index.html"},
      {"/docs/start.html?x", "pavix://localhost/docs/start.html?x"},
      {"/", "pavix://localhost/"},
  };
  for (const auto& [url, start] : cases) EXPECT_EQ(pavix::folder_start_url(url), start) << url;
}

}  // namespace
