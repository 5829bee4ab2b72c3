#include "src/common/http/url.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace norvo {
namespace {

TEST(QueryEscapeTest, Escapes) {
  EXPECT_EQ(queryEscape("refs/heads/feat/foo"), "refs%2Fheads%2Ffeat%2Ffoo");
  EXPECT_EQ(queryEscape("a b+c&d=e"), "a+b%2Bc%26d%3De");
  EXPECT_EQ(queryEscape("Az09-_.~"), "Az09-_.~");
  EXPECT_EQ(queryEscape("\xc3\xa9?#%"), "%C3%A9%3F%23%25");
  EXPECT_EQ(queryEscape(""), "");
}

TEST(PathSegmentEscapeTest, KeepsEverythingInOneSegment) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "norvo-slot-1", "norvo-slot-1"},
      {"traversal", "a/b/../../admin", "a%2Fb%2F..%2F..%2Fadmin"},
      {"dot segment", ".", "%2E"},
      {"dot dot segment", "..", "%2E%2E"},
      {"three dots kept", "...", "..."},
      {"file name", "ci.yml", "ci.yml"},
      {"space and query", "a b?c#d", "a%20b%3Fc%23d"},
      {"percent and non-ascii", "%\xc3\xa9", "%25%C3%A9"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pathSegmentEscape(c.in), c.want);
  }
}

TEST(UrlHostNameTest, HostOfAuthority) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"with port", "https://git.x.com:3000", "git.x.com"},
      {"with path", "https://git.x.com/api/v1?x=1#top", "git.x.com"},
      {"ipv6 with port", "https://[::1]:3000", "::1"},
      {"ipv6 without port", "http://[fe80::1]/x", "fe80::1"},
      {"userinfo dropped", "https://user:pa%20ss@git.x.com:443/", "git.x.com"},
      {"empty port", "https://git.x.com:", "git.x.com"},
      {"upper-case kept", "HTTPS://Git.X.com", "Git.X.com"},
      {"no slashes", "git.x.com", ""},
      {"host and port without scheme reads as opaque", "git.x.com:3000", ""},
      {"scheme-relative", "//git.x.com:8080/p", "git.x.com"},
      {"path only", "/api/v1", ""},
      {"empty", "", ""},
      {"opaque", "mailto:someone@x.com", ""},
      {"escaped non-ascii host", "https://%C3%A9.example", "\xc3\xa9.example"},
      {"bad escape in host", "https://git%zz.x.com", std::nullopt},
      {"escaped ascii in host", "https://%41.x.com", std::nullopt},
      {"bad escape in path", "https://git.x.com/%zz", std::nullopt},
      {"bad escape in fragment", "https://git.x.com/#%z", std::nullopt},
      {"cut escape", "https://git.x.com/%4", std::nullopt},
      {"control character", "https://git.x.com/\n", std::nullopt},
      {"delete character", "https://git\x7f.x.com", std::nullopt},
      {"missing scheme", "://x", std::nullopt},
      {"port not digits", "https://git.x.com:30a0", std::nullopt},
      {"colon in first segment", "1.2.3.4:80", std::nullopt},
      {"space in host", "https://git x.com", std::nullopt},
      {"missing bracket", "https://[::1", std::nullopt},
      {"junk after bracket", "https://[::1]x", std::nullopt},
      {"bad userinfo", "https://us er@git.x.com", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(urlHostName(c.url), c.want);
  }
}

}  // namespace
}  // namespace norvo
