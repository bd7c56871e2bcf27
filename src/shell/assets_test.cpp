#include "shell/assets.h"

#include <gtest/gtest.h>

namespace tarvel::shell {
namespace {

TEST(PlaceholderAssetsTest, PageListsServicesAndMethodsWithoutScript) {
  CallRegistry calls;
  auto ok = [](const Json&, const base::Context&) -> base::Result<Json> { return nullptr; };
  ASSERT_TRUE(calls.Bind("SyncService", "GetStatuses", ok).has_value());
  ASSERT_TRUE(calls.Bind("MappingService", "ScanNow", ok).has_value());
  ASSERT_TRUE(calls.Bind("MappingService", "ListMappings", ok).has_value());
  PlaceholderAssets assets(calls);

  auto page = assets.Find("/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<li>MappingService<ul>\n<li>ListMappings</li>\n<li>ScanNow</li>\n"
                            "</ul></li>\n<li>SyncService<ul>\n<li>GetStatuses</li>\n</ul></li>"),
            std::string::npos)
      << page->body;
  EXPECT_EQ(page->body.find("<script"), std::string::npos);
  EXPECT_EQ(page->body.find("style"), std::string::npos);
  EXPECT_EQ(assets.Find("/index.html")->body, page->body);
  EXPECT_FALSE(assets.Find("/app.js").has_value());
}

}  // namespace
}  // namespace tarvel::shell
