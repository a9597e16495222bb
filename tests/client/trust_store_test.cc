#include "agents/common/client/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace agent {
namespace {

// Two self-signed certificates (P-256, valid until 2126).
const std::string kOne =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBlDCCATugAwIBAgIUSm+0ZynPbOzbUbL6jyNlJ4pxnRMwCgYIKoZIzj0EAwIw\n"
    "HzEdMBsGA1UEAwwUdHJ1c3Qgc3RvcmUgdGVzdCBvbmUwIBcNMjYxMjE2MTAyNjM3\n"
    "WhgPMjEyNjExMjIxMDI2MzdaMB8xHTAbBgNVBAMMFHRydXN0IHN0b3JlIHRlc3Qg\n"
    "b25lMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAECCZnfi9phqhfvXGgQk2Aj6+O\n"
    "iN0LYzXuNCmz8ATUH3bbkKaQFsApM0/DqhHpX0otPFxheUIUIefnYl8+uOZ7AaNT\n"
    "MFEwHQYDVR0OBBYEFFPhgPhs7X0wZuRTthpIZVctS3WeMB8GA1UdIwQYMBaAFFPh\n"
    "gPhs7X0wZuRTthpIZVctS3WeMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwID\n"
    "RwAwRAIgRbUcvrWoAu7Xu5g/ng8kmxr9KwkDbZzJIwFKK3uatSsCIDpX4NC2/W3e\n"
    "18pxh/Pwg1ooB6od1xugdUVV/z4FLhFA\n"
    "-----END CERTIFICATE-----\n";
const std::string kTwo =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBljCCATugAwIBAgIUf+zx6RnLsbL0iMGj9xsSauXZ5RUwCgYIKoZIzj0EAwIw\n"
    "HzEdMBsGA1UEAwwUdHJ1c3Qgc3RvcmUgdGVzdCB0d28wIBcNMjYxMjE2MTAyNjM3\n"
    "WhgPMjEyNjExMjIxMDI2MzdaMB8xHTAbBgNVBAMMFHRydXN0IHN0b3JlIHRlc3Qg\n"
    "dHdvMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEBpIasdhm3M5vwZdvlTj5n2BE\n"
    "p6kgz09pbogFWBMvG6qfrpKmuInLGer3Y+TKQF1vgvm0lhvSCg+NDp8GSl8ByqNT\n"
    "MFEwHQYDVR0OBBYEFCfwNMWX3ESftTy9iJS0BLCJhngCMB8GA1UdIwQYMBaAFCfw\n"
    "NMWX3ESftTy9iJS0BLCJhngCMA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZIzj0EAwID\n"
    "SQAwRgIhAJ27aS2G7I24VB8oEidquqMrPh1mKfcmeic4LqffRfIjAiEAixFMqLwu\n"
    "k0Oa77gYLqBUFOzsn6uISCmoAno9gAJybYs=\n"
    "-----END CERTIFICATE-----\n";

std::string withCRLF(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

int certificatesIn(X509_STORE* store) {
  int n = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    n += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509 ? 1 : 0;
  return n;
}

TEST(TrustStore, AddsTheCertificatesOpenSSLReads) {
  const std::string brokenBase64 =
      "-----BEGIN CERTIFICATE-----\nMIIB!!!!\n-----END CERTIFICATE-----\n";
  const std::string notDER = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  const std::string otherType =
      "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n";
  std::string trusted = kOne;
  for (size_t p = 0; (p = trusted.find(" CERTIFICATE-----", p)) != std::string::npos; p += 20)
    trusted.replace(p, 1, " TRUSTED ");
  // A well-formed encryption header: a reader that asked for a password
  // would block here on a terminal.
  std::string encrypted = kOne;
  encrypted.insert(
      encrypted.find('\n') + 1,
      "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,000102030405060708090A0B0C0D0E0F\n\n");
  // Read as OpenSSL's own tools read them: the old "X509 CERTIFICATE" label,
  // and bytes after the certificate's DER inside the block.
  std::string legacyLabel = kOne;
  for (size_t p = 0; (p = legacyLabel.find(" CERTIFICATE-----", p)) != std::string::npos; p += 20)
    legacyLabel.replace(p, 1, " X509 ");
  std::string trailingBytes = kOne;
  trailingBytes.insert(trailingBytes.find("\n-----END"), "\nAAAA");
  std::string noFinalNewline = kOne;
  noFinalNewline.pop_back();
  struct Case {
    std::string name, pem;
    int want;
  };
  const Case cases[] = {
      {"nothing", "", 0},
      {"text only", "hello\n", 0},
      {"one", kOne, 1},
      {"two", kOne + kTwo, 2},
      {"the same twice", kOne + kOne, 2},
      {"text around and between", "a\n" + kOne + "b\n" + kTwo + "c\n", 2},
      {"broken base64 between", kOne + brokenBase64 + kTwo, 2},
      {"not X.509 between", kOne + notDER + kTwo, 2},
      {"another type first", otherType + kOne, 1},
      {"TRUSTED CERTIFICATE", trusted, 0},
      {"encrypted", encrypted, 0},
      {"encrypted then plain", encrypted + kTwo, 1},
      {"CRLF line ends", withCRLF(kOne + kTwo), 2},
      {"no newline at the end", noFinalNewline, 1},
      {"X509 CERTIFICATE", legacyLabel, 1},
      {"bytes after the DER", trailingBytes, 1},
      {"a block without its end", kOne + "-----BEGIN CERTIFICATE-----\nMIIB\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X509_STORE* store = X509_STORE_new();
    EXPECT_EQ(addPEMCertificates(store, c.pem), c.want);
    // A certificate already in the store counts as added but is kept once.
    EXPECT_EQ(certificatesIn(store), c.name == "the same twice" ? 1 : c.want);
    // Errors left in the thread's queue would be read by a later SSL call
    // on this thread as its own.
    EXPECT_EQ(ERR_peek_error(), 0u);
    X509_STORE_free(store);
  }
}

// Verifies `pem`'s first certificate against `store`: X509_V_OK or the reason.
int verify(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  const int result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  ERR_clear_error();
  return result;
}

// The host's bundle is kept as DER: a root is parsed into the store only when
// a chain needs it, and trusted exactly as if it had been added up front.
TEST(TrustStore, HostRootsAreParsedWhenAChainNeedsThem) {
  const std::string bundle = "text\n" + kOne + kTwo;
  TrustStore lazy = lazyTrustStore(bundle);
  EXPECT_EQ(certificatesIn(lazy.get()), 0);
  EXPECT_EQ(verify(lazy.get(), kTwo), X509_V_OK);
  EXPECT_EQ(certificatesIn(lazy.get()), 1);
  EXPECT_EQ(verify(lazy.get(), kTwo), X509_V_OK);  // now from the store itself
  EXPECT_EQ(verify(lazy.get(), kOne), X509_V_OK);
  EXPECT_EQ(certificatesIn(lazy.get()), 2);
  EXPECT_EQ(ERR_peek_error(), 0u);

  // A root that is not in the bundle is not trusted, whichever way it is kept.
  TrustStore onlyOne = lazyTrustStore(kOne);
  X509_STORE* eager = X509_STORE_new();
  addPEMCertificates(eager, kOne);
  EXPECT_EQ(verify(onlyOne.get(), kTwo), verify(eager, kTwo));
  EXPECT_NE(verify(onlyOne.get(), kTwo), X509_V_OK);
  X509_STORE_free(eager);
  EXPECT_NE(verify(lazyTrustStore("").get(), kOne), X509_V_OK);
}

TEST(TrustStore, LoadsTheConfiguredFileOrTheHostRoots) {
  const std::string path = (std::filesystem::path(testing::TempDir()) /
                            ("trust_store_test." + std::to_string(::getpid())))
                               .string();
  std::ofstream(path, std::ios::binary) << kOne << kTwo;
  auto configured = loadTrustStore(path);
  ASSERT_TRUE(configured) << configured.error().message();
  EXPECT_EQ(certificatesIn(configured->get()), 2);
  std::filesystem::remove(path);

  auto missing = loadTrustStore(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "reading ca_cert_path: open " + path + ": no such file or directory");

  // The host's roots never fail: without any, nothing is trusted.
  EXPECT_TRUE(loadTrustStore(""));
}

}  // namespace
}  // namespace agent
