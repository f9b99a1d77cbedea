/*
 * Checks that the error page escapes the failed address and the reason as HTML text, covering &,
 * <, >, and both kinds of quote, so markup in either stays inert. It also checks that the page
 * carries a default-src 'none' content policy and its Russian heading.
 */
#include "platform/shell/error_page.h"

#include <gtest/gtest.h>

namespace ql::platform {
namespace {

TEST(ErrorPage, ShowsTheAddressAndReasonAsTextAndForbidsScript) {
  EXPECT_EQ(html_escape(R"X(<img src=x onerror="a('b')">&)X"),
            "&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;");
  const std::string page =
      error_page_html("ql:<img/src='x'/onerror=alert(1)>", "Could not connect: <b>refused</b>");
  EXPECT_NE(page.find("ql:&lt;img/src=&#39;x&#39;/onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(page.find("Could not connect: &lt;b&gt;refused&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(page.find("Не удалось открыть страницу"), std::string::npos);
}

}  // namespace
}  // namespace ql::platform
