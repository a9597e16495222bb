#include "agents/common/client/request_target.h"

#include <gtest/gtest.h>

#include <string>

namespace agent {
namespace {

TEST(RequestTarget, Parse) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    bool hostIsIP;
    int port;
    std::string hostHeader, pathAndQuery, poolKey, dialAddress;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/events", false, "127.0.0.1", true, 8080, "127.0.0.1:8080",
       "/v1/events", "http://127.0.0.1|8080", "127.0.0.1:8080"},
      {"https://127.0.0.1:8443/v1/heartbeat", true, "127.0.0.1", true, 8443, "127.0.0.1:8443",
       "/v1/heartbeat", "https://127.0.0.1|8443", "127.0.0.1:8443"},
      // The host is matched and dialled in lower case; the Host header keeps
      // the URL's spelling.
      {"https://Collector.Example/v1/events", true, "collector.example", false, 443,
       "Collector.Example", "/v1/events", "https://collector.example|443", "collector.example:443"},
      {"http://collector.example", false, "collector.example", false, 80, "collector.example", "/",
       "http://collector.example|80", "collector.example:80"},
      {"http://collector.example:/v1/events", false, "collector.example", false, 80,
       "collector.example:", "/v1/events", "http://collector.example|80", "collector.example:80"},
      {"http://[::1]:9000/v1/events", false, "::1", true, 9000, "[::1]:9000", "/v1/events",
       "http://::1|9000", "[::1]:9000"},
      {"https://[2001:DB8::1]/x", true, "2001:db8::1", true, 443, "[2001:DB8::1]", "/x",
       "https://2001:db8::1|443", "[2001:db8::1]:443"},
      // Not an address to the URL parser: a name, for the resolver.
      {"http://127.1:80/v1/events", false, "127.1", false, 80, "127.1:80", "/v1/events",
       "http://127.1|80", "127.1:80"},
      {"http://h:1//v1/events", false, "h", false, 1, "h:1", "//v1/events", "http://h|1", "h:1"},
      {"http://h:1/collector/v1/events?hop=2&x=%20", false, "h", false, 1, "h:1",
       "/collector/v1/events?hop=2&x=%20", "http://h|1", "h:1"},
      {"http://h?x=1", false, "h", false, 80, "h", "/?x=1", "http://h|80", "h:80"},
      {"http://h:65535/#frag", false, "h", false, 65535, "h:65535", "/", "http://h|65535",
       "h:65535"},
      {"HTTPS://h/", true, "h", false, 443, "h", "/", "https://h|443", "h:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parseTarget(c.url);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->URL, c.url);
    EXPECT_EQ(t->TLS, c.tls);
    EXPECT_EQ(t->Host, c.host);
    EXPECT_EQ(t->HostIsIP, c.hostIsIP);
    EXPECT_EQ(t->Port, c.port);
    EXPECT_EQ(t->HostHeader, c.hostHeader);
    EXPECT_EQ(t->PathAndQuery, c.pathAndQuery);
    EXPECT_EQ(t->poolKey(), c.poolKey);
    EXPECT_EQ(t->dialAddress(), c.dialAddress);
  }
}

TEST(RequestTarget, ParseFailures) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1:1/v1/events", "unsupported protocol scheme \"ftp\""},
      {"/v1/events", "unsupported protocol scheme \"\""},
      {"collector.example/v1/events", "unsupported protocol scheme \"\""},
      {"http:///v1/events", "http: no Host in request URL"},
      {"http:/v1/events", "http: no Host in request URL"},
      {"http://127.0.0.1:99999/v1/events", "invalid port \":99999\" after host"},
      {"http://h:65536/", "invalid port \":65536\" after host"},
      {"http://h:000080/", "invalid port \":000080\" after host"},
      {"http://[v1.x]/v1/events", "unsupported host \"[v1.x]\""},
      {"http://a b/v1/events", "parse error: leftover"},  // Boost.URL's words
      // A second @ would end the userinfo early, and put the rest of a
      // password into the host.
      {"http://user:p@ss@host/v1/events", "parse error: net/url: invalid userinfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parseTarget(c.url);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), c.want);
  }
}

TEST(RequestTarget, ResolveLocation) {
  const std::string base = "http://h:1/v1/events?hop=1";
  struct Case {
    std::string location, want;
  };
  const Case cases[] = {
      {"/next", "http://h:1/next"},
      {"next", "http://h:1/v1/next"},
      {"../other?x=1", "http://h:1/other?x=1"},
      {"?hop=2", "http://h:1/v1/events?hop=2"},
      {"//127.0.0.1:9/abs", "http://127.0.0.1:9/abs"},
      {"https://other.example/x", "https://other.example/x"},
      {"http://127.0.0.1:9/abs#frag", "http://127.0.0.1:9/abs"},
      {"#frag", "http://h:1/v1/events?hop=1"},
      {"", "http://h:1/v1/events?hop=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto next = resolveLocation(base, c.location);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, c.want);
  }
}

TEST(RequestTarget, ResolveLocationFailures) {
  struct Case {
    std::string base, location;
  };
  const Case cases[] = {
      {"http://h:1/v1/events", "http://a b/"},
      {"http://h:1/v1/events", "%zz"},
      {"/v1/events", "/next"},  // a base without a scheme
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.location);
    auto next = resolveLocation(c.base, c.location);
    ASSERT_FALSE(next) << *next;
    EXPECT_FALSE(next.error().empty());
  }
}

TEST(RequestTarget, AuthorizationStaysWithTheFirstOrigin) {
  struct Case {
    std::string origin, next;
    bool want;
  };
  const Case cases[] = {
      {"http://h:1/v1/events", "http://h:1/elsewhere", true},
      {"http://h:1/v1/events", "http://H:1/elsewhere", true},
      {"http://h:1/v1/events", "http://h:2/v1/events", false},
      {"http://h:1/v1/events", "http://g:1/v1/events", false},
      {"https://h:1/v1/events", "http://h:1/v1/events", false},
      {"http://h:1/v1/events", "https://h:1/v1/events", true},
      {"https://h/v1/events", "https://h:443/v1/events", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " -> " + c.next);
    auto origin = parseTarget(c.origin);
    auto next = parseTarget(c.next);
    ASSERT_TRUE(origin && next);
    EXPECT_EQ(keepsAuthorization(*origin, *next), c.want);
  }
}

TEST(RequestTarget, RedactedURL) {
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://host:8449/v1/events", "https://host:8449/v1/events"},
      {"https://user:secret@host:8449/v1/events", "https://user:xxxxx@host:8449/v1/events"},
      {"https://user:@host", "https://user:xxxxx@host"},
      {"https://user@host/v1", "https://user@host/v1"},
      {"https://:secret@host", "https://:xxxxx@host"},
      {"http://user:p@ss@host/", "http://user:xxxxx@host/"},
      {"http://user:pw@[fd00::1]:80/v1", "http://user:xxxxx@[fd00::1]:80/v1"},
      {"http://host/a:b@c", "http://host/a:b@c"},
      {"http://host?x=a:b@c", "http://host?x=a:b@c"},
      {"http://host#a:b@c", "http://host#a:b@c"},
      {"http://user:pa ss@host/", "http://user:xxxxx@host/"},  // does not parse: still hidden
      {"not a url user:pw@host", "not a url user:pw@host"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redactedURL(c.url), c.want);
  }
}

}  // namespace
}  // namespace agent
