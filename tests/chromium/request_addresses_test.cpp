#include <gtest/gtest.h>

#include <string>

#include "platform/shell/chromium/page_transport_chromium.h"
#include "platform/shell/chromium/request_policy_chromium.h"

namespace ql::platform::chromium {
namespace {

TEST(EmbeddedAddresses, MapOnlyTheEmbeddedOriginItself) {
  struct Case {
    std::string browser, program;
  };
  for (const Case& c : {
           Case{"http://ql.localhost/index.html", "ql://localhost/index.html"},
           Case{"http://ql.localhost/index.html?a=1#top", "ql://localhost/index.html?a=1#top"},
           Case{"http://ql.localhost/", "ql://localhost/"},
       }) {
    // Each pair must round-trip; for example, ?a=1#top survives in both directions.
    EXPECT_TRUE(is_embedded_origin(c.browser)) << c.browser;
    EXPECT_EQ(program_address(c.browser), c.program);
    EXPECT_EQ(browser_address(c.program), c.browser);
  }
  // Anything else keeps its address: another port, a user, another scheme or host.
  for (const std::string url :
       {"http://ql.localhost:8080/index.html", "http://user@ql.localhost/index.html",
        "https://ql.localhost/index.html", "http://ql.localhost.example/index.html",
        "http://localhost/index.html", "ql://localhost:1/index.html", "ql://other/index.html"}) {
    EXPECT_FALSE(is_embedded_origin(url)) << url;
    EXPECT_EQ(program_address(url), url);
    EXPECT_EQ(browser_address(url), url);
  }
}

// An offer has a fourth header element, its size, and nothing after the newline. A plain message
// has three elements, carries its payload after the newline and has no size.
TEST(PageMessages, AnOfferCarriesNoArgumentsAndAMessageNoSize) {
  auto offer = parse_page_message("[7,\"app_msg\",0,9000000]\n");
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->id, 7);
  EXPECT_EQ(offer->command, "app_msg");
  EXPECT_EQ(offer->offered_size, 9000000u);

  auto message = parse_page_message("[8,\"cap_stop\",0]\n{}");
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->offered_size);
  EXPECT_EQ(message->request().payload, "{}");

  // An offer with arguments, a negative size, or a header of another shape is no message.
  for (const char* text :
       {"[7,\"app_msg\",0,2]\n{}", "[7,\"app_msg\",0,-1]\n", "[7,\"app_msg\"]\n{}",
        "[7,\"app_msg\",0,1,2]\n", "{\"id\":7}\n{}", "[7,\"app_msg\",0]"}) {
    // The rejected texts are: a size together with a payload, a negative size, a two- or
    // five-element header, an object header, and a header with no trailing newline.
    EXPECT_FALSE(parse_page_message(text)) << text;
  }
}

}  // namespace
}  // namespace ql::platform::chromium
