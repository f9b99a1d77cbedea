/*
 * Table tests for url_parse, which turns an absolute URL into href, scheme, optional host, port,
 * path, query and fragment, or else into an error text. Browser-style normalisation is expected:
 * scheme and host are lowercased, default ports dropped and outer whitespace removed. Backslashes
 * act as slashes in https, international hosts become punycode, and spaces and angle brackets in
 * paths are percent-encoded.
 */
#include "common/url.h"

#include <gtest/gtest.h>

namespace ql::common {
namespace {

TEST(UrlParse, NormalisesLikeABrowser) {
  struct Case {
    const char* in;
    const char* href;
    const char* scheme;
    const char* host;  // nullptr: no host
    const char* path;
  };
  const Case cases[] = {
      {"https://chats.quillory.com", "https://chats.quillory.com/", "https", "chats.quillory.com",
       "/"},
      {"HTTPS://Chats.Quillory.COM/a?b#c", "https://chats.quillory.com/a?b#c", "https",
       "chats.quillory.com", "/a"},
      {"http://localhost:80/x", "http://localhost/x", "http", "localhost", "/x"},
      {"http://localhost:3100/", "http://localhost:3100/", "http", "localhost", "/"},
      {"  https://example.com/\t\n ", "https://example.com/", "https", "example.com", "/"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b", "https", "example.com", "/a/b"},
      {"https://пример.рф/", "https://xn--e1afmkfd.xn--p1ai/", "https", "xn--e1afmkfd.xn--p1ai",
       "/"},
      {"https://example.com/a b<c>", "https://example.com/a%20b%3Cc%3E", "https", "example.com",
       "/a%20b%3Cc%3E"},
      {"about:blank", "about:blank", "about", nullptr, "blank"},
      {"data:text/html,<b>hi</b>", "data:text/html,%3Cb%3Ehi%3C/b%3E", "data", nullptr,
       "text/html,%3Cb%3Ehi%3C/b%3E"},
      {"mailto:a@b.c", "mailto:a@b.c", "mailto", nullptr, "a@b.c"},
      {"ql://localhost/index.html", "ql://localhost/index.html", "ql", "localhost", "/index.html"},
      {"https://user:pw@example.com:8443/", "https://user:pw@example.com:8443/", "https",
       "example.com", "/"},
      {"https://[::1]:3100/", "https://[::1]:3100/", "https", "[::1]", "/"},
  };
  for (const Case& c : cases) {
    auto url = url_parse(c.in);
    // On failure the error text is printed next to the input.
    ASSERT_TRUE(url) << c.in << ": " << url.error();
    EXPECT_EQ(url->href, c.href) << c.in;
    EXPECT_EQ(url->scheme, c.scheme) << c.in;
    if (c.host) {
      EXPECT_EQ(url->host, std::optional<std::string>(c.host)) << c.in;
    } else {
      EXPECT_FALSE(url->host) << c.in;
    }
    EXPECT_EQ(url->path, c.path) << c.in;
  }
}

TEST(UrlParse, RefusesWhatIsNoAbsoluteUrl) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"", "relative URL without a base"},
      {"/", "relative URL without a base"},
      {"chats.quillory.com", "relative URL without a base"},
      {"1http://x", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://exa mple.com/", "invalid domain character"},
      {"https://example.com:99999/", "invalid port number"},
      {"https://example.com:12a/", "invalid port number"},
  };
  for (const Case& c : cases) {
    auto url = url_parse(c.in);
    ASSERT_FALSE(url) << c.in;
    EXPECT_EQ(url.error(), c.error) << c.in;
  }
}

TEST(UrlParse, PortDefaultsAndQueries) {
  auto url = url_parse("https://chats.quillory.com:443/?as=a&b=c#frag");
  ASSERT_TRUE(url);
  // 443 is the https default, so port stays empty and port_or_default supplies it.
  EXPECT_FALSE(url->port);
  EXPECT_EQ(url->port_or_default(), 443);
  // Query and fragment are stored without their leading "?" and "#".
  EXPECT_EQ(url->query, std::optional<std::string>("as=a&b=c"));
  EXPECT_EQ(url->fragment, std::optional<std::string>("frag"));
  EXPECT_TRUE(url->is_special());
}

}  // namespace
}  // namespace ql::common
