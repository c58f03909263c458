/*
 * Tests loading root certificate authorities into a CertPool. Each test makes throwaway
 * self-signed Ed25519 certificates in memory and writes their PEM into a per-process temporary
 * folder. It then points SSL_CERT_FILE at one file and may pass another to LoadRootCAs. The helper
 * verifies builds a fresh X509_STORE from the pool and checks that a certificate chains to it. The
 * fixture saves SSL_CERT_FILE before each test and restores or unsets it afterwards, so a value
 * set by one test does not reach the next.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "tlsutils/tlsutils.h"

namespace velmora::tlsutils {
namespace {

// A self-signed CA made for the test.
struct TestCA {
  std::string pem;
  X509* cert = nullptr;
  // Builds a version 3 certificate (the field counts from zero, hence 2) valid from one minute ago
  // to one hour ahead, with its own subject as issuer. It is signed with a fresh key and a null
  // digest, since Ed25519 signs without a separate one. The key is freed here, so only the
  // certificate and its PEM text remain.
  explicit TestCA(const char* cn) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    // BIO_get_mem_data gives the length and points data into the BIO's own buffer, so the text is
    // copied into pem before BIO_free releases that buffer.
    long len = BIO_get_mem_data(out, &data);
    pem.assign(data, static_cast<std::size_t>(len));
    BIO_free(out);
    EVP_PKEY_free(key);
  }
  // The certificate belongs to the struct and is freed only here.
  ~TestCA() { X509_free(cert); }
};

// Returns true only when X509_verify_cert builds a chain from cert to an anchor in a store made
// fresh from the pool. A self-signed CA passes exactly when it is itself in the pool. The store
// and the context are both freed before returning.
bool verifies(const CertPool& pool, X509* cert) {
  X509_STORE* store = pool.newStore();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

class RootCAs : public ::testing::Test {
protected:
  void SetUp() override {
    // The pid in the folder name keeps test processes running at the same time apart.
    dir_ = std::filesystem::temp_directory_path() / ("velmora-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // oldEnv_ holds a value only when the variable was set, so TearDown can tell "was unset" from
    // "was set".
    if (const char* old = std::getenv("SSL_CERT_FILE")) oldEnv_ = old;
  }
  void TearDown() override {
    if (oldEnv_) {
      ::setenv("SSL_CERT_FILE", oldEnv_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    std::filesystem::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before its path is returned.
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
  std::optional<std::string> oldEnv_;
};

// One CA arrives through SSL_CERT_FILE, the other through the argument. A size of 2 shows that
// both were added and neither replaced the other.
TEST_F(RootCAs, TrustsTheSystemBundleAndTheDeploymentsExtraCA) {
  TestCA system("System Test Root"), extra("Deployment Test Root");
  ::setenv("SSL_CERT_FILE", write("system.pem", system.pem).c_str(), 1);
  CertPool pool = LoadRootCAs(write("extra.pem", extra.pem));
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_TRUE(verifies(pool, system.cert));
  EXPECT_TRUE(verifies(pool, extra.cert));
}

// A missing SSL_CERT_FILE and an extra file without any PEM block both add nothing, and the empty
// pool must reject the certificate rather than accept it.
TEST_F(RootCAs, UnreadableRootsGiveAnEmptyPoolThatVerifiesNothing) {
  TestCA ca("Test Root");
  ::setenv("SSL_CERT_FILE", (dir_ / "missing.pem").c_str(), 1);
  CertPool pool = LoadRootCAs(write("garbage.pem", "not a certificate"));
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_FALSE(verifies(pool, ca.cert));
}

TEST_F(RootCAs, DerCertificatesFromTheSystemStoreJoinThePool) {
  TestCA ca("Store Root");
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself; it is copied into blob and then released
  // with OPENSSL_free.
  int len = i2d_X509(ca.cert, &der);
  ASSERT_GT(len, 0);
  std::string blob(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);

  CertPool pool;
  // Bad input returns false and leaves the pool empty, so verification still fails until the real
  // DER is added.
  EXPECT_FALSE(pool.addDer("not DER"));
  EXPECT_FALSE(verifies(pool, ca.cert));
  EXPECT_TRUE(pool.addDer(blob));
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_TRUE(verifies(pool, ca.cert));
  EXPECT_NE(pool.pem().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

TEST_F(RootCAs, DefaultSystemBundleLoads) {
  ::unsetenv("SSL_CERT_FILE");
  // Debian's ca-certificates bundle; skip where the machine has none.
  if (!std::filesystem::exists(X509_get_default_cert_file())) GTEST_SKIP();
  // With SSL_CERT_FILE unset and no argument, more than ten roots must be found, which only a real
  // bundle provides.
  EXPECT_GT(LoadRootCAs().size(), 10u);
}

}  // namespace
}  // namespace velmora::tlsutils
