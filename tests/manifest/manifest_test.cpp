/*
 * Checks the pieces built into the program. The offline page is served only by its exact path, and
 * its stored Brotli stream decodes to something larger than itself. The default icon loads and
 * scales as square RGBA images. The app context carries the package identity, config and page
 * scripts. Version strings are also checked for parsing and formatting.
 */
#include <gtest/gtest.h>

#include <string>

#include "manifest/app_context.h"
#include "manifest/embedded_assets.h"
#include "manifest/icon.h"
#include "manifest/package_info.h"

namespace ql::manifest {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(EmbeddedAssets, ServesTheOfflinePageByExactPath) {
  const EmbeddedAssetTable table = program_asset_table();
  auto page = asset_get(table, "/index.html");
  ASSERT_TRUE(page);
  const std::string html = text(*page);
  EXPECT_TRUE(html.starts_with("<!doctype html>"));
  for (const char* needle : {"lang=\"ru\"", "Нет связи с Quillory",
                             "Проверьте интернет. Приложение попробует снова само.", "Повторить",
                             "15000", "https://chats.quillory.com/", "#050b18"}) {
    EXPECT_NE(html.find(needle), std::string::npos) << needle;
  }
  // Lookup is by exact string: a missing slash, changed case, the root, an empty path, a trailing
  // space and a shortened suffix all miss.
  for (const char* path : {"index.html", "/INDEX.HTML", "/", "", "/index.html ", "/index.htm"}) {
    EXPECT_FALSE(asset_get(table, path)) << path;
  }
}

TEST(EmbeddedAssets, IterGivesStoredStreamAndNoCspHashes) {
  const EmbeddedAssetTable table = program_asset_table();
  auto entries = asset_iter(table);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "/index.html");
  // asset_iter gives the stored, compressed bytes, so they must be decoded before use. Being
  // shorter than the decoded page shows the compression took effect.
  auto decoded = brotli_decode(entries[0].second);
  ASSERT_TRUE(decoded);
  EXPECT_LT(entries[0].second.size(), decoded->size());
  EXPECT_TRUE(asset_csp_hashes(table, "/index.html").empty());
  EXPECT_TRUE(asset_csp_hashes(table, "/other").empty());
}

TEST(EmbeddedAssets, DamagedStreamGivesNothing) {
  const EmbeddedAssetTable table = program_asset_table();
  std::vector<std::uint8_t> stored(table.entries[0].stored.begin(), table.entries[0].stored.end());
  // Both half of the real stream and 64 bytes of 0xFF fail, so a damaged stream gives no result
  // rather than partial output.
  std::vector<std::uint8_t> truncated(stored.begin(), stored.begin() + stored.size() / 2);
  EXPECT_FALSE(brotli_decode(truncated));
  std::vector<std::uint8_t> garbage(64, 0xFF);
  EXPECT_FALSE(brotli_decode(garbage));
}

TEST(DefaultIcon, LoadsAtTheLargeIconSize) {
  for (int size : {0, -5, 32, 48, 20, 300}) {
    auto icon = load_default_window_icon(size);
    ASSERT_TRUE(icon) << size;
    // Zero and negative sizes fall back to 32, while any positive size, even 20 or 300, is made
    // exactly. rgba therefore holds width*height*4 bytes: 48 gives 9216.
    const std::uint32_t want = size > 0 ? static_cast<std::uint32_t>(size) : 32;
    EXPECT_EQ(icon->width, want);
    EXPECT_EQ(icon->height, want);
    EXPECT_EQ(icon->rgba.size(), std::size_t{want} * want * 4);
  }
  auto icon = load_default_window_icon(32);
  // Corners are transparent, the middle of the bubble is opaque.
  EXPECT_EQ(icon->rgba[3], 0);
  // rgba[3] is the alpha of the top-left corner. (10*32+16)*4+3 = 1347 is the alpha of the pixel
  // at x 16, y 10.
  EXPECT_EQ(icon->rgba[(10 * 32 + 16) * 4 + 3], 255);
}

TEST(DefaultIcon, FailuresGiveNoIcon) {
  const std::uint8_t junk[] = {1, 2, 3, 4};
  const IconGroupImage broken[] = {{32, junk}};
  // Bytes that are no image and an empty group both yield no icon.
  EXPECT_FALSE(load_icon(broken, 32));
  EXPECT_FALSE(load_icon({}, 32));
}

TEST(DefaultIcon, ScalingKeepsAlphaAndAddsNoColourFromTransparentPixels) {
  // Left half opaque red, right half transparent green: the average must stay pure red.
  IconImage src{{}, 4, 1};
  src.rgba = {255, 0, 0, 255, 255, 0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0};
  // Colour is weighted by alpha, so only the two red pixels count: red stays 255 and green 0.
  // Alpha averages 255, 255, 0, 0 to 127.5, which comes out as 128.
  IconImage out = scale_rgba(src, 1, 1);
  EXPECT_EQ(out.rgba[0], 255);
  EXPECT_EQ(out.rgba[1], 0);
  EXPECT_EQ(out.rgba[3], 128);
}

TEST(AppContext, HoldsIdentityVersionAndScripts) {
  auto context = build_app_context(program_asset_table(), 0);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->package_info.name, "Quillory Чаты");
  EXPECT_EQ(context->package_info.version.to_string(), "1.0.18");
  EXPECT_EQ(context->package_info.authors, "");
  EXPECT_EQ(context->package_info.package_name, "quillory-chats");
  EXPECT_EQ(context->config.identifier, "com.quillory.chats");
  EXPECT_EQ(context->config.identifier.size(), 18u);
  EXPECT_EQ(context->config.product_name.size(), 17u);
  EXPECT_EQ(context->config.frontend_dist, "../dist");
  ASSERT_TRUE(context->default_window_icon);
  // 4096 bytes is one 32 by 32 RGBA image.
  EXPECT_EQ(context->default_window_icon->rgba.size(), 4096u);
  EXPECT_NE(context->page_api_scripts[0].find(platform::kPageTransportPlaceholder),
            std::string_view::npos);
  EXPECT_NE(context->page_api_scripts[1].find("autostart"), std::string_view::npos);
  EXPECT_NE(context->page_api_scripts[2].find("notification"), std::string_view::npos);
  EXPECT_NE(context->page_api_scripts[3].find("opener"), std::string_view::npos);
}

TEST(SemVer, ParsesAndFormats) {
  EXPECT_EQ(SemVer::parse("1.0.18")->to_string(), "1.0.18");
  EXPECT_EQ(SemVer::parse("2.1.0-beta.1+build.5")->to_string(), "2.1.0-beta.1+build.5");
  // These are rejected: missing or extra parts, a leading zero, a non-numeric part, and an empty
  // pre-release or build suffix.
  for (const char* bad : {"", "1.0", "1.0.18.0", "01.0.0", "1.0.x", "1.0.18-", "1.0.18+"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace ql::manifest
