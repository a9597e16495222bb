#include "agents/common/client/trust_store.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/base/file.h"

namespace agent {

namespace {

// Encrypted blocks are not certificates anyone means; never ask for a
// password (OpenSSL's default would prompt on the terminal).
int noPassword(char*, int, int, void*) { return -1; }

// The host's roots, kept as DER and parsed when the verifier asks for an
// issuer by name. A bundle holds some 140 roots and a collector's chain needs
// one or two: parsed up front they take about 1 MB, as DER a sixth of it.
struct LazyRoots {
  struct Root {
    unsigned long subjectHash;
    std::string der;
  };
  std::vector<Root> roots;
};

// Called by the verifier for a name that the store does not hold yet: the
// roots of that subject are parsed and added to the store, where later
// look-ups find them without coming here.
int lazyRootsBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                       X509_OBJECT* ret) {
  const auto* lazy = static_cast<const LazyRoots*>(X509_LOOKUP_get_method_data(lookup));
  if (type != X509_LU_X509 || lazy == nullptr) return 0;
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (ok != 1) {
    ERR_clear_error();
    return 0;
  }
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  bool added = false;
  for (const auto& root : lazy->roots) {
    if (root.subjectHash != hash) continue;
    const auto* der = reinterpret_cast<const unsigned char*>(root.der.data());
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(root.der.size()));
    if (cert == nullptr) continue;
    if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0 &&
        X509_STORE_add_cert(store, cert) == 1)
      added = true;
    X509_free(cert);
  }
  ERR_clear_error();
  if (!added) return 0;
  // `ret` lends the store's reference, as OpenSSL's own look-ups do: the
  // caller takes its own.
  X509_STORE_lock(store);
  X509_OBJECT* held =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = held != nullptr ? X509_OBJECT_get0_X509(held) : nullptr;
  const bool lent = cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1;
  X509_STORE_unlock(store);
  if (!lent) return 0;
  X509_free(cert);
  return 1;
}

X509_LOOKUP_METHOD* lazyRootsMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("host roots, parsed when asked for");
    X509_LOOKUP_meth_set_get_by_subject(m, lazyRootsBySubject);
    X509_LOOKUP_meth_set_free(m, [](X509_LOOKUP* lookup) {
      delete static_cast<LazyRoots*>(X509_LOOKUP_get_method_data(lookup));
    });
    return m;
  }();
  return method;
}

// Adds the certificates of `pem` to `lazy` as DER; returns how many.
int collectRoots(std::string_view pem, LazyRoots& lazy) {
  const size_t before = lazy.roots.size();
  forEachPEMCertificate(pem, [&](X509* cert) {
    int ok = 0;
    const unsigned long hash =
        X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &ok);
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (ok == 1 && n > 0)
      lazy.roots.push_back(
          {hash, std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n))});
    OPENSSL_free(der);
  });
  return static_cast<int>(lazy.roots.size() - before);
}

// A store that looks its roots up in `lazy`.
TrustStore lazyStore(std::unique_ptr<LazyRoots> lazy) {
  lazy->roots.shrink_to_fit();
  TrustStore store(X509_STORE_new());
  if (lazy->roots.empty()) return store;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), lazyRootsMethod());
  if (lookup != nullptr) X509_LOOKUP_set_method_data(lookup, lazy.release());
  return store;
}

// The trusted roots of the host. A statically linked agent cannot count on the
// paths compiled into its TLS library, so the usual places of every common
// Linux distribution (OpenWrt included) are probed: the first bundle file
// that holds certificates, otherwise every file of the certificate
// directories.
TrustStore systemRoots() {
  static constexpr const char* kBundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine, OpenWrt
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/pki/tls/cacert.pem",                            // OpenELEC
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
      "/etc/ssl/cert.pem",                                  // Alpine, OpenWrt
  };
  static constexpr const char* kDirectories[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

  auto lazy = std::make_unique<LazyRoots>();
  for (const char* path : kBundles) {
    auto data = readFile(path);
    if (data && collectRoots(*data, *lazy) > 0) return lazyStore(std::move(lazy));
  }
  for (const char* dirPath : kDirectories) {
    DIR* dir = ::opendir(dirPath);
    if (dir == nullptr) continue;
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = std::string(dirPath) + "/" + name;
      // Hash links point at files of the same directory, which are read anyway.
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 &&
            std::string_view(target, static_cast<size_t>(n)).find('/') == std::string_view::npos)
          continue;
      }
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (auto data = readFile(path)) collectRoots(*data, *lazy);
    }
    ::closedir(dir);
  }
  return lazyStore(std::move(lazy));
}

}  // namespace

void TrustStoreFree::operator()(X509_STORE* store) const { X509_STORE_free(store); }

int forEachPEMCertificate(std::string_view pem, const std::function<void(X509*)>& fn) {
  if (pem.size() > static_cast<size_t>(INT_MAX)) return 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int read = 0;
  for (;;) {
    const size_t before = BIO_ctrl_pending(bio);
    if (X509* cert = PEM_read_bio_X509(bio, nullptr, noPassword, nullptr)) {
      ++read;
      fn(cert);
      X509_free(cert);
      continue;
    }
    // No further BEGIN line: the end of the text. Any other failure was one
    // bad block (another type, headers, broken base64, not X.509), which the
    // reader has consumed; a bundle with one broken entry keeps the others.
    const unsigned long err = ERR_peek_last_error();
    if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
    ERR_clear_error();
    const size_t after = BIO_ctrl_pending(bio);
    if (after == 0 || after >= before) break;
  }
  ERR_clear_error();
  BIO_free(bio);
  return read;
}

int addPEMCertificates(X509_STORE* store, std::string_view pem) {
  int added = 0;
  forEachPEMCertificate(pem, [&](X509* cert) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
  });
  return added;
}

TrustStore lazyTrustStore(std::string_view pem) {
  auto lazy = std::make_unique<LazyRoots>();
  collectRoots(pem, *lazy);
  return lazyStore(std::move(lazy));
}

std::expected<TrustStore, Error> loadTrustStore(const std::string& caCertPath) {
  if (caCertPath.empty()) return systemRoots();
  auto data = readFile(caCertPath);
  if (!data) return std::unexpected(Error::Wrap("reading ca_cert_path: ", data.error()));
  TrustStore store(X509_STORE_new());
  if (addPEMCertificates(store.get(), *data) == 0)
    return std::unexpected(
        Error(cat("ca_cert_path ", caCertPath, ": no valid PEM certificates found")));
  return store;
}

}  // namespace agent
