#include "agents/common/trust_store.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "agents/common/file.h"

namespace agent {

namespace {

// Encrypted blocks are not certificates anyone means; never ask for a
// password (OpenSSL's default would prompt on the terminal).
int noPassword(char*, int, int, void*) { return -1; }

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

  TrustStore store(X509_STORE_new());
  for (const char* path : kBundles) {
    auto data = readFile(path);
    if (data && addPEMCertificates(store.get(), *data) > 0) return store;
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
      if (auto data = readFile(path)) addPEMCertificates(store.get(), *data);
    }
    ::closedir(dir);
  }
  return store;
}

}  // namespace

void TrustStoreFree::operator()(X509_STORE* store) const { X509_STORE_free(store); }

int addPEMCertificates(X509_STORE* store, std::string_view pem) {
  if (pem.size() > static_cast<size_t>(INT_MAX)) return 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int added = 0;
  for (;;) {
    const size_t before = BIO_ctrl_pending(bio);
    if (X509* cert = PEM_read_bio_X509(bio, nullptr, noPassword, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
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
  return added;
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
