/*
 * Tests URL patterns. url_pattern_parse splits constructor text into one pattern per component
 * (protocol, hostname, port, pathname, search, hash, username) and fills defaults for the parts
 * the text leaves out. The parsed pattern's matches() then tests a parsed URL against all of those
 * components at once. Bad pattern text comes back as an error value carrying "invalid URL
 * pattern". A URL over two million characters long must still match without deep recursion.
 */
#include "manifest/url_pattern.h"

#include <gtest/gtest.h>

namespace ql::manifest {
namespace {

// Parses a URL for the match cases. A test URL that fails to parse is reported, and a default Url
// stands in so the loop carries on instead of stopping.
common::Url parse(const char* text) {
  auto url = common::url_parse(text);
  EXPECT_TRUE(url) << text;
  return url.value_or(common::Url{});
}

TEST(UrlPatternParse, SplitsConstructorTextIntoComponents) {
  struct Case {
    const char* text;
    const char* protocol;
    const char* hostname;
    const char* port;
    const char* pathname;
    const char* search;
    const char* hash;
    const char* username;
  };
  // In these rows "*" marks a component that matches anything, and "" marks an empty port. A
  // default port such as 443 for https reduces to "".
  const Case cases[] = {
      {"https://chats.quillory.com/*", "https", "chats.quillory.com", "", "/*", "*", "*", "*"},
      {"http://localhost:3100/*", "http", "localhost", "3100", "/*", "*", "*", "*"},
      // The program's defaults: no or empty path, or "/", query and fragment become "*".
      {"https://example.com", "https", "example.com", "", "*", "*", "*", "*"},
      {"https://example.com/", "https", "example.com", "", "*", "*", "*", "*"},
      {"https://example.com/?#", "https", "example.com", "", "*", "*", "*", "*"},
      {"https://example.com/a?x=1#top", "https", "example.com", "", "/a", "x=1", "top", "*"},
      // A default port is no port.
      {"https://example.com:443/*", "https", "example.com", "", "/*", "*", "*", "*"},
      // An unescaped ":" before a name starts a group, here in the user name.
      {"https://u:p@example.com:8443/a", "https", "example.com", "8443", "/a", "*", "*", "u:p"},
      {"https://u\\:p@example.com/a", "https", "example.com", "", "/a", "*", "*", "u"},
      {"https://[\\:\\:1]:3100/*", "https", "[\\:\\:1]", "3100", "/*", "*", "*", "*"},
      // "?" after a group or wildcard is a modifier, not the start of the query.
      {"https://example.com/:id?", "https", "example.com", "", "/:id?", "*", "*", "*"},
      {"http{s}?://*.quillory.com/*", "http{s}?", "*.quillory.com", "", "/*", "*", "*", "*"},
      {"data\\:text/*", "data", "", "", "text/*", "*", "*", "*"},
  };
  for (const Case& c : cases) {
    auto p = url_pattern_parse(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error();
    EXPECT_EQ(p->text(), c.text);
    EXPECT_EQ(p->component_pattern(UrlComponent::kProtocol), c.protocol) << c.text;
    EXPECT_EQ(p->component_pattern(UrlComponent::kHostname), c.hostname) << c.text;
    EXPECT_EQ(p->component_pattern(UrlComponent::kPort), c.port) << c.text;
    EXPECT_EQ(p->component_pattern(UrlComponent::kPathname), c.pathname) << c.text;
    EXPECT_EQ(p->component_pattern(UrlComponent::kSearch), c.search) << c.text;
    EXPECT_EQ(p->component_pattern(UrlComponent::kHash), c.hash) << c.text;
    EXPECT_EQ(p->component_pattern(UrlComponent::kUsername), c.username) << c.text;
  }
}

TEST(UrlPatternMatch, FollowsTheComponentPatterns) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  };
  const Case cases[] = {
      {"https://chats.quillory.com/*", "https://chats.quillory.com/", true},
      {"https://chats.quillory.com/*", "https://chats.quillory.com", true},
      {"https://chats.quillory.com/*", "https://chats.quillory.com/a/b?as=x#f", true},
      {"https://chats.quillory.com/*", "https://CHATS.quillory.com:443/x", true},
      {"https://chats.quillory.com/*", "https://chats.quillory.com:8443/", false},
      {"https://chats.quillory.com/*", "http://chats.quillory.com/", false},
      {"https://chats.quillory.com/*", "https://chats.quillory.com.evil.test/", false},
      {"https://chats.quillory.com/*", "https://evil.test/chats.quillory.com/", false},
      {"https://chats.quillory.com/*", "https://user@chats.quillory.com/", true},
      {"http://localhost:3100/*", "http://localhost:3100/x", true},
      {"http://localhost:3100/*", "http://localhost:3101/", false},
      {"http://localhost:3100/*", "http://localhost/", false},
      {"http://localhost:3100/*", "http://127.0.0.1:3100/", false},
      {"http://localhost:3100/*", "https://localhost:3100/", false},
      // Explicit paths, segment wildcards, groups and modifiers.
      {"https://example.com/a", "https://example.com/a", true},
      {"https://example.com/a", "https://example.com/a/", false},
      {"https://example.com/a", "https://example.com/a?q#f", true},
      {"https://example.com/a?q=1", "https://example.com/a?q=2", false},
      {"https://example.com/:id", "https://example.com/42", true},
      {"https://example.com/:id", "https://example.com/4/2", false},
      {"https://example.com/:id", "https://example.com/", false},
      {"https://example.com/:id?", "https://example.com/", false},
      {"https://example.com/:id?", "https://example.com/7", true},
      {"https://example.com/:id+", "https://example.com/a/b/c", true},
      {"https://example.com/:id*", "https://example.com", false},
      {"https://example.com/:id*", "https://example.com/a/b", true},
      {"https://example.com/x{-:n}?", "https://example.com/x-1", true},
      {"https://example.com/x{-:n}?", "https://example.com/x", true},
      {"https://example.com/x{-:n}?", "https://example.com/x-", false},
      {"https://example.com/a/../b", "https://example.com/b", true},
      {"https://example.com/a b", "https://example.com/a%20b", true},
      {"https://*.quillory.com/*", "https://chats.quillory.com/", true},
      {"https://*.quillory.com/*", "https://quillory.com/", false},
      {"https://:sub.quillory.com/*", "https://a.b.quillory.com/", false},
      {"http{s}?://example.com/*", "http://example.com/", true},
      {"http{s}?://example.com/*", "https://example.com/", true},
      {"http{s}?://example.com/*", "ftp://example.com/", false},
      {"https://Example.COM/*", "https://example.com/", true},
      {"https://пример.рф/*", "https://xn--e1afmkfd.xn--p1ai/", true},
      // A custom regular expression group.
      {"https://example.com/(\\d+)", "https://example.com/123", true},
      {"https://example.com/(\\d+)", "https://example.com/12a", false},
      {"data\\:text/*", "data:text/html,x", true},
      {"data\\:text/*", "data:image/png,x", false},
      {"https://[\\:\\:1]:3100/*", "https://[::1]:3100/x", true},
      {"https://[\\:\\:1]:3100/*", "https://[::2]:3100/x", false},
  };
  for (const Case& c : cases) {
    auto p = url_pattern_parse(c.pattern);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error();
    // The pattern only ever sees the parsed URL, never the raw text. A URL that failed to parse is
    // checked in its default form.
    EXPECT_EQ(p->matches(parse(c.url)), c.match) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPatternMatch, LongUrlsMatchWithoutDeepRecursion) {
  auto p = url_pattern_parse("https://chats.quillory.com/*");
  ASSERT_TRUE(p);
  const std::string long_url = "https://chats.quillory.com/" + std::string(1 << 20, 'a') + "?" +
                               std::string(1 << 20, 'b');
  EXPECT_TRUE(p->matches(parse(long_url.c_str())));
}

// Each rejected text must yield an error value rather than an exception, and the message must
// contain "invalid URL pattern".
TEST(UrlPatternParse, ErrorsAreValues) {
  for (const char* bad : {
           "chats.quillory.com/*",           // no scheme
           "/*",                             // relative
           "https://[::1]/*",                // unescaped ":" in an IPv6 host
           "https://example.com:99999/*",    // port out of range
           "https://example.com:80a/*",      // port not a number
           "https://example.com/(abc",       // unclosed group
           "https://example.com/()",         // empty group
           "https://example.com/(?x)",       // group starting with "?"
           "https://example.com/{a",         // unclosed "{"
           "https://example.com/:",          // ":" without a name
           "https://example.com/:a/:a",      // a name twice
           "https://example.com/a\\",        // trailing backslash
           "https://exa mple.com/*",         // a space in the host
           "https://example.com/([a-)",      // not a regular expression
       }) {
    auto p = url_pattern_parse(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_NE(p.error().find("invalid URL pattern"), std::string::npos) << p.error();
  }
}

}  // namespace
}  // namespace ql::manifest
