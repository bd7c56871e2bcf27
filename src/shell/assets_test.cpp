/*
 * Checks the asset handlers through Find alone. It covers the placeholder page's listing of bound
 * methods and its lack of script, and ContentTypeFor over known, unknown and misleading
 * extensions. It also covers EmbeddedAssets' mapping of "/", binary bodies, and the cache
 * lifetimes of hashed and other files.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

namespace tarvel::shell {
namespace {

TEST(PlaceholderAssetsTest, PageListsServicesAndMethodsWithoutScript) {
  CallRegistry calls;
  // Only the names matter to the page, so one handler that returns null serves for every binding.
  auto ok = [](const Json&, const base::Context&) -> base::Result<Json> { return nullptr; };
  ASSERT_TRUE(calls.Bind("SyncService", "GetStatuses", ok).has_value());
  ASSERT_TRUE(calls.Bind("MappingService", "ScanNow", ok).has_value());
  ASSERT_TRUE(calls.Bind("MappingService", "ListMappings", ok).has_value());
  PlaceholderAssets assets(calls);

  auto page = assets.Find("/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  // The services and methods were bound in another order, yet MappingService must come before
  // SyncService and ListMappings before ScanNow. The listing is therefore expected in alphabetical
  // order.
  EXPECT_NE(page->body.find("<li>MappingService<ul>\n<li>ListMappings</li>\n<li>ScanNow</li>\n"
                            "</ul></li>\n<li>SyncService<ul>\n<li>GetStatuses</li>\n</ul></li>"),
            std::string::npos)
      << page->body;
  EXPECT_EQ(page->body.find("<script"), std::string::npos);
  // Neither a style element nor a style attribute may appear, so the page needs nothing that a
  // Content-Security-Policy without inline allowances would block.
  EXPECT_EQ(page->body.find("style"), std::string::npos);
  EXPECT_EQ(assets.Find("/index.html")->body, page->body);
  EXPECT_FALSE(assets.Find("/app.js").has_value());
}

TEST(ContentTypeForTest, KnownExtensionsAndTheRest) {
  // The last three cases have no usable extension: no dot at all, a dot only in a directory name,
  // and a double extension whose last part is unknown.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-a1b2.js", "text/javascript; charset=utf-8"},
      {"/assets/index-a1b2.css", "text/css; charset=utf-8"},
      {"/assets/logo-9f.svg", "image/svg+xml"},
      {"/assets/mascot-3c.png", "image/png"},
      {"/assets/noto-sans-thai-thai-400-normal-77.woff2", "font/woff2"},
      {"/assets/font.woff", "font/woff"},
      {"/assets/data.json", "application/json"},
      {"/LICENSE", "application/octet-stream"},
      {"/assets.v2/file", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(ContentTypeFor(path), type) << path;
}

TEST(EmbeddedAssetsTest, ServesTheBuildWithCacheLifetimes) {
  // The script's bytes hold a NUL and are built with an explicit length, so a body cut at the
  // first NUL would fail the check below.
  static constexpr EmbeddedFile kFiles[] = {
      {"/index.html", "<!doctype html><title>t</title>"},
      {"/assets/index-a1b2.js", std::string_view("x\0y", 3)},
      {"/favicon.svg", "<svg/>"},
  };
  EmbeddedAssets assets(kFiles);

  auto root = assets.Find("/");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->body, "<!doctype html><title>t</title>");
  EXPECT_EQ(root->content_type, "text/html; charset=utf-8");
  // The page names the hashed files, so it must be checked again every time.
  EXPECT_EQ(root->cache_control, "no-cache");
  EXPECT_EQ(assets.Find("/index.html")->body, root->body);

  auto script = assets.Find("/assets/index-a1b2.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->body, std::string("x\0y", 3));  // binary-safe
  EXPECT_EQ(script->cache_control, "public, max-age=31536000, immutable");

  // "/favicon.svg" lies outside "/assets/", so it is revalidated like the page.
  EXPECT_EQ(assets.Find("/favicon.svg")->cache_control, "no-cache");
  // Paths under "/assets/" are served only when they are in the table.
  EXPECT_FALSE(assets.Find("/assets/other.js").has_value());
  EXPECT_FALSE(assets.Find("/index.htm").has_value());
  // The empty path is not rewritten to the page; only "/" is.
  EXPECT_FALSE(assets.Find("").has_value());
}

}  // namespace
}  // namespace tarvel::shell
