#pragma once
// The certificates the client trusts: those of ca_cert_path, or else the
// host's own roots. Read once, when the client is made, on the caller's thread.
// A ca_cert_path fails with "reading ca_cert_path: <cause>" or "ca_cert_path
// <path>: no valid PEM certificates found"; the host's roots never fail (an
// empty store trusts nothing).
#include <openssl/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agents/common/base/error.h"

namespace agent {

struct TrustStoreFree {
  void operator()(X509_STORE* store) const;
};
using TrustStore = std::unique_ptr<X509_STORE, TrustStoreFree>;

// The certificates of `caCertPath`, or the host's roots when it is empty.
[[nodiscard]] std::expected<TrustStore, Error> loadTrustStore(const std::string& caCertPath);

// Adds each CERTIFICATE block of `pem` that OpenSSL reads to `store` and
// returns how many it added; blocks it cannot read are passed over.
int addPEMCertificates(X509_STORE* store, std::string_view pem);

// Calls `fn` with each CERTIFICATE block of `pem` that OpenSSL reads (the
// certificate is freed after the call) and returns how many there were.
// OpenSSL's error queue is left empty, errors that `fn` caused included.
int forEachPEMCertificate(std::string_view pem, const std::function<void(X509*)>& fn);

// A store that trusts the certificates of `pem` but keeps them as DER until
// the verifier asks for one by its subject: for the host's large bundle.
[[nodiscard]] TrustStore lazyTrustStore(std::string_view pem);

}  // namespace agent
