#pragma once
// The words of the client's failures, all in one place. A request that got no
// answer fails with `Post "<url>": <cause>` and a refused one with "<path>:
// server returned <status>"; each cause is worded as Go's net/http words it,
// because collectors, their operators and their alert rules already search
// the logs for those texts. Pure functions of their arguments, any thread.
#include <openssl/types.h>

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "agents/common/client/request_target.h"

namespace agent {

// What a request is wrapped in when no answer came (net/http's url.Error).
std::string postFailure(std::string_view url, std::string_view cause);
// An answer of 300 or above that is not a usable redirect (or a 101). The
// reason phrase is the server's own, as sent, and left out when it sent
// none; `note`, when there is one, follows in parentheses.
std::string statusFailure(std::string_view path, unsigned status, std::string_view reason,
                          std::string_view note = {});

// The whole request outlived its time limit, at whichever step it was:
// net/http says this for every step when its Client.Timeout runs out.
inline constexpr char kTimeoutText[] =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

// The caller stopped the request (terminal cancellation of its coroutine
// chain) before an answer came: net/http's text for a cancelled context.
inline constexpr char kCanceledText[] = "context canceled";

// An operating-system error in the agent's own words, the same with glibc and
// musl (errnoText: "connection refused", "no route to host"); other libraries'
// errors in theirs, lower-cased at the front like every other cause.
std::string errorText(const boost::system::error_code& ec);

// --- the collector URL (parseTarget) and the Location of a redirect, in
// net/url's and net/http's words: `parse error: <why>`, `unsupported protocol
// scheme "ftp"`, `http: no Host in request URL`, `unsupported host "[v1.x]"`,
// `invalid port ":99999" after host`, `failed to parse Location header "<l>":
// <why>`, `stopped after 10 redirects`.
std::string urlParseFailure(std::string_view why);
std::string unsupportedSchemeFailure(std::string_view scheme);
std::string noHostFailure();
std::string unsupportedHostFailure(std::string_view host);
std::string invalidPortFailure(std::string_view digits);
std::string locationFailure(std::string_view location, std::string_view why);
std::string tooManyRedirectsFailure(int redirects);

// --- dialling: "dial tcp ..." as Go's net.OpError prints it ---
std::string invalidAddressFailure(std::string_view host);
// A failed name lookup; a name the resolver does not know is "no such host".
std::string lookupFailure(std::string_view host, const boost::system::error_code& ec);
std::string connectFailure(std::string_view dialAddress, const boost::system::error_code& ec);

// --- the TLS handshake ---
// The name or address the certificate must hold could not be set (a name
// with a NUL in it, or OpenSSL out of memory): without it the check would
// pass any name, so the dial stops.
std::string nameCheckFailure(std::string_view host);
// A certificate the verification refused (SSL_get_verify_result is not OK):
// crypto/x509's texts, with the names the certificate does hold when it names
// another host.
std::string verifyFailure(SSL* ssl, const RequestTarget& t);
// Any other failed handshake.
std::string handshakeFailure(const boost::system::error_code& ec);

// --- writing the request and reading the answer on a connection ---
// `op` is "write" or "read".
std::string ioFailure(std::string_view op, const boost::system::error_code& ec);
// More interim (1xx) answers than a request takes before its final one:
// net/http's text and its bound.
inline constexpr int kMaxInterimAnswers = 5;
inline constexpr char kTooManyInterimText[] = "net/http: too many 1xx informational responses";
// The API key holds a byte that no header value may hold (a control
// character other than a tab): net/http refuses such a request before it
// sends a byte, in these words.
inline constexpr char kInvalidAuthorizationText[] =
    "net/http: invalid header field value for \"Authorization\"";

// --- redirects that are not followed; the answer is the refusal, and this
// note, after its status text, says why ---
// A 301, 302 or 303 would turn the POST into a GET without its body: the
// events would reach no collector, yet the GET's answer would count.
inline constexpr char kRedirectDropsBody[] =
    "not followed: it would turn the POST into a GET without the body";
// An https request never continues over plain http, where anyone on the way
// reads and changes it. `url` is where the answer pointed.
std::string plainRedirectNote(std::string_view url);

// An exception out of a request (a bug), reported to the caller as its error;
// `what` is null for an exception that is no std::exception.
std::string internalFailure(const char* what);

}  // namespace agent
