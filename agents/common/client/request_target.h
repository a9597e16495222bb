#pragma once
// Where a request goes: the collector URL taken apart into what is dialled,
// what the certificate must name and what the request line carries, and the
// next URL of a redirect. Pure functions of their arguments, safe on any
// thread; a URL that cannot be used yields the cause text of the failed request
// (client_errors.h has the words).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace agent {

struct RequestTarget {
  std::string URL;  // as given, for messages
  bool TLS = false;
  std::string Host;  // lower case, without brackets: what is dialled and verified
  bool HostIsIP = false;
  std::uint16_t Port = 0;
  std::string HostHeader;    // host[:port] as written in the URL
  std::string PathAndQuery;  // the request line's target; "/" when the URL has no path

  // Idle connections are shared by scheme, host and port.
  std::string poolKey() const;
  // host:port, an IPv6 address in brackets, for "dial tcp <address>: ...".
  std::string dialAddress() const;
};

// Everything a request needs from an absolute http or https URL.
[[nodiscard]] std::expected<RequestTarget, std::string> parseTarget(std::string url);

// The absolute URL that a Location value names, relative to `base`, without
// its fragment.
[[nodiscard]] std::expected<std::string, std::string> resolveLocation(const std::string& base,
                                                                      const std::string& location);

// `url` with the password of its userinfo, if it has one, shown as xxxxx
// ("https://user:xxxxx@host/"), as net/url's Redacted shows it: what every
// message and the status file show of a URL. Works on the text, so a URL that
// does not parse is shown without its password too.
std::string redactedURL(std::string_view url);

// Whether a request to `next`, reached by redirects from `origin`, carries the
// API key: only to the same host and port, and never from https down to http.
bool keepsAuthorization(const RequestTarget& origin, const RequestTarget& next);

}  // namespace agent
