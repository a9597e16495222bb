#include "agents/common/client/request_target.h"

#include <boost/url.hpp>
#include <cctype>
#include <string_view>
#include <utility>

#include "agents/common/base/error.h"
#include "agents/common/client/client_errors.h"

namespace agent {

namespace urls = boost::urls;

std::string RequestTarget::poolKey() const {
  return cat(TLS ? "https://" : "http://", Host, "|", Port);
}

std::string RequestTarget::dialAddress() const {
  const bool v6 = Host.find(':') != std::string::npos;
  return cat(v6 ? "[" : "", Host, v6 ? "]" : "", ":", Port);
}

namespace {

// The authority of an absolute URL's text (after "://", up to the path, the
// query or the fragment); empty when there is none.
std::string_view authorityOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const std::size_t start = scheme + 3;
  return url.substr(start, url.find_first_of("/?#", start) - start);
}

}  // namespace

std::expected<RequestTarget, std::string> parseTarget(std::string url) {
  // A second @ would end the userinfo early and put the rest of a password
  // into the host, and so into the messages that name it.
  if (const std::string_view a = authorityOf(url); a.find('@') != a.rfind('@'))
    return std::unexpected(urlParseFailure("net/url: invalid userinfo"));
  auto parsed = urls::parse_uri_reference(url);
  if (!parsed) return std::unexpected(urlParseFailure(parsed.error().message()));
  const urls::url_view& u = *parsed;
  if (!u.has_scheme()) return std::unexpected(unsupportedSchemeFailure(""));
  RequestTarget t;
  switch (u.scheme_id()) {
    case urls::scheme::http: t.TLS = false; break;
    case urls::scheme::https: t.TLS = true; break;
    default: return std::unexpected(unsupportedSchemeFailure(u.scheme()));
  }
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected(noHostFailure());

  switch (u.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      t.Host = u.host_address();
      t.HostIsIP = true;
      break;
    case urls::host_type::name: t.Host = u.host_name(); break;
    default: return std::unexpected(unsupportedHostFailure(u.encoded_host()));
  }
  for (char& c : t.Host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t.Port = t.TLS ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    const std::string_view digits = u.port();
    bool ok = digits.size() <= 5;
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    const unsigned long value = ok ? std::stoul(std::string(digits)) : 0;
    if (!ok || value > 65535) return std::unexpected(invalidPortFailure(digits));
    t.Port = static_cast<std::uint16_t>(value);
  }
  t.HostHeader = std::string(u.encoded_host_and_port());
  t.PathAndQuery = std::string(u.encoded_path());
  if (t.PathAndQuery.empty()) t.PathAndQuery = "/";
  if (u.has_query()) t.PathAndQuery += cat("?", std::string(u.encoded_query()));
  t.URL = std::move(url);
  return t;
}

std::expected<std::string, std::string> resolveLocation(const std::string& base,
                                                        const std::string& location) {
  auto ref = urls::parse_uri_reference(location);
  if (!ref) return std::unexpected(ref.error().message());
  auto baseView = urls::parse_uri(base);
  if (!baseView) return std::unexpected(baseView.error().message());
  urls::url dest;
  auto r = urls::resolve(*baseView, *ref, dest);
  if (!r) return std::unexpected(r.error().message());
  dest.remove_fragment();
  return std::string(dest.buffer());
}

std::string redactedURL(std::string_view url) {
  const std::string_view authority = authorityOf(url);
  const std::size_t at = authority.rfind('@');
  const std::size_t colon = authority.substr(0, at).find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos) return std::string(url);
  const std::size_t start = static_cast<std::size_t>(authority.data() - url.data());
  return cat(url.substr(0, start + colon + 1), "xxxxx", url.substr(start + at));
}

bool keepsAuthorization(const RequestTarget& origin, const RequestTarget& next) {
  return next.Host == origin.Host && next.Port == origin.Port && (next.TLS || !origin.TLS);
}

}  // namespace agent
