#include "agents/common/client/client_errors.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <cstring>
#include <vector>

#include "agents/common/base/error.h"
#include "agents/common/base/file.h"

namespace agent {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Every way a peer can end the connection early reads as Go's io.EOF: a plain
// close, a TLS close without close_notify, and Beast's ends of a message.
bool isEOF(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == http::error::end_of_stream || ec == http::error::partial_message;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += out.empty() ? n : ", " + n;
  return out;
}

// The certificate the server sent. One that failed verification is not
// recorded as the peer's; the chain the server sent starts with it.
X509* sentLeaf(SSL* ssl) {
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
      peer == nullptr && chain && sk_X509_num(chain) > 0)
    peer = sk_X509_value(chain, 0);
  return peer;
}

// The DNS names and IP addresses of the certificate the server sent.
void peerNames(SSL* ssl, std::vector<std::string>& dnsNames, std::vector<std::string>& ips) {
  X509* peer = sentLeaf(ssl);
  if (peer == nullptr) return;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    if (name->type == GEN_DNS) {
      const auto* s = name->d.dNSName;
      dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                            static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (name->type == GEN_IPADD) {
      const auto* s = name->d.iPAddress;
      const int len = ASN1_STRING_length(s);
      const unsigned char* b = ASN1_STRING_get0_data(s);
      if (len == 4) {
        ips.push_back(
            asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{b[0], b[1], b[2], b[3]})
                .to_string());
      } else if (len == 16) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), b, 16);
        ips.push_back(asio::ip::make_address_v6(bytes).to_string());
      }
    }
  }
  GENERAL_NAMES_free(sans);
}

// Whether the certificate the server sent has no subjectAltName and a common
// name that is `host` (crypto/x509 then says why the name did not count).
bool commonNameIs(SSL* ssl, std::string_view host) {
  X509* peer = sentLeaf(ssl);
  if (peer == nullptr || X509_get_ext_by_NID(peer, NID_subject_alt_name, -1) >= 0) return false;
  char cn[256];
  const int n =
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
  if (n <= 0 || static_cast<size_t>(n) != host.size()) return false;
  for (size_t i = 0; i < host.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(cn[i])) != host[i]) return false;
  return true;
}

}  // namespace

std::string postFailure(std::string_view url, std::string_view cause) {
  return cat("Post \"", url, "\": ", cause);
}

std::string statusFailure(std::string_view path, unsigned status, std::string_view reason,
                          std::string_view note) {
  return cat(path, ": server returned ", status, reason.empty() ? "" : " ", reason,
             note.empty() ? "" : " (", note, note.empty() ? "" : ")");
}

std::string plainRedirectNote(std::string_view url) {
  return cat("not followed: \"", redactedURL(url),
             "\" is plain http, and an https request never continues over it");
}

std::string errorText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return errnoText(ec.value());
  return lowerFirst(ec.message());
}

// The URL texts are net/url's and net/http's for the same mistakes, so that a
// wrong server_url reads the same as with any Go-written agent.
std::string urlParseFailure(std::string_view why) { return cat("parse error: ", why); }

std::string unsupportedSchemeFailure(std::string_view scheme) {
  return cat("unsupported protocol scheme \"", scheme, "\"");
}

std::string noHostFailure() { return "http: no Host in request URL"; }

std::string unsupportedHostFailure(std::string_view host) {
  return cat("unsupported host \"", host, "\"");
}

std::string invalidPortFailure(std::string_view digits) {
  return cat("invalid port \":", digits, "\" after host");
}

std::string locationFailure(std::string_view location, std::string_view why) {
  return cat("failed to parse Location header \"", location, "\": ", why);
}

std::string tooManyRedirectsFailure(int redirects) {
  return cat("stopped after ", redirects, " redirects");
}

std::string invalidAddressFailure(std::string_view host) {
  return cat("dial tcp: invalid address ", host);
}

std::string lookupFailure(std::string_view host, const boost::system::error_code& ec) {
  // Go's resolver says "no such host" for a name that does not exist and for
  // one that has no address yet; operators grep for exactly that.
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again)
    return cat("dial tcp: lookup ", host, ": no such host");
  return cat("dial tcp: lookup ", host, ": ", errorText(ec));
}

std::string connectFailure(std::string_view dialAddress, const boost::system::error_code& ec) {
  return cat("dial tcp ", dialAddress, ": connect: ", errorText(ec));
}

std::string verifyFailure(SSL* ssl, const RequestTarget& t) {
  const long code = SSL_get_verify_result(ssl);
  std::string why;
  switch (code) {
    // crypto/x509 has one text for every chain that does not end at a
    // trusted root.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      why = "certificate signed by unknown authority";
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: why = "certificate has expired or is not yet valid"; break;
    // A certificate for another host names the hosts it is for, which is
    // what an operator needs to fix the configuration.
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      std::vector<std::string> dnsNames, ips;
      peerNames(ssl, dnsNames, ips);
      if (t.HostIsIP) {
        why = ips.empty() ? cat("cannot validate certificate for ", t.Host,
                                " because it doesn't contain any IP SANs")
                          : cat("certificate is valid for ", joinNames(ips), ", not ", t.Host);
      } else {
        why = !dnsNames.empty()
                  ? cat("certificate is valid for ", joinNames(dnsNames), ", not ", t.Host)
              : commonNameIs(ssl, t.Host)
                  ? std::string("certificate relies on legacy Common Name field, use SANs instead")
                  : cat("certificate is not valid for any names, but wanted to match ", t.Host);
      }
      break;
    }
    // Everything else has no counterpart there; OpenSSL's own words say most.
    default: why = X509_verify_cert_error_string(code);
  }
  return cat("tls: failed to verify certificate: x509: ", why);
}

std::string nameCheckFailure(std::string_view host) {
  std::string shown;
  for (const char c : host) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && c != '"' && c != '\\') {
      shown += c;
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      shown += cat("\\x", std::string_view(&kHex[b >> 4], 1), std::string_view(&kHex[b & 15], 1));
    }
  }
  return cat("tls: cannot check the certificate for host \"", shown, "\"");
}

std::string handshakeFailure(const boost::system::error_code& ec) {
  if (isEOF(ec)) return "EOF";
  // The usual sign of https:// in front of a plain-HTTP server: crypto/tls's
  // text for it.
  if (ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_WRONG_VERSION_NUMBER)
    return "tls: first record does not look like a TLS handshake";
  return cat("tls: handshake failure: ", lowerFirst(ec.message()));
}

std::string ioFailure(std::string_view op, const boost::system::error_code& ec) {
  if (isEOF(ec)) return "EOF";
  // Beast's parser errors are the answer's fault, not the connection's.
  if (ec.category() == http::make_error_code(http::error::bad_version).category())
    return cat("malformed HTTP response: ", ec.message());
  return cat(op, ": ", errorText(ec));
}

std::string internalFailure(const char* what) {
  return what == nullptr ? std::string("internal error") : cat("internal error: ", what);
}

}  // namespace agent
