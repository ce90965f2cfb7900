/*
 * Builds TLS configurations from PEM files on disk and checks which certificates and key are
 * taken, how failures are worded and when a built configuration is used again. The suite first
 * makes two RSA pairs, an EC pair, a second encoding of one RSA key and a bare public key. The
 * tests then join, cut or overwrite these files and pass the paths to build_tls_config.
 */
#include "core/http/engine/tls_config.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace mervane {
namespace {

namespace fs = std::filesystem;

// Certificates and keys are made once per test run with the openssl command.
class TlsConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("mervane-tls-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    const std::string d = dir_->string();
    const std::string q = " >/dev/null 2>&1";
    // The chain stops at the first command that fails and leaves ok_ false, which skips the tests.
    // The common names a, b and c tell the three certificates apart.
    ok_ = std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/rsa.key -out " + d +
                       "/rsa.crt -days 1 -subj /CN=a" + q).c_str()) == 0 &&
          std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/other.key -out " + d +
                       "/other.crt -days 1 -subj /CN=b" + q).c_str()) == 0 &&
          std::system(("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/ec.key" + q).c_str()) == 0 &&
          std::system(("openssl req -x509 -new -key " + d + "/ec.key -out " + d + "/ec.crt -days 1 -subj /CN=c" + q)
                          .c_str()) == 0 &&
          std::system(("openssl rsa -in " + d + "/rsa.key -traditional -out " + d + "/rsa1.key" + q).c_str()) == 0 &&
          std::system(("openssl pkey -in " + d + "/rsa.key -pubout -out " + d + "/rsa.pub" + q).c_str()) == 0;
  }
  static void TearDownTestSuite() {
    // With an error code the removal does not throw, so the path is still deleted.
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "openssl command unavailable";
  }

  static std::string path(const std::string& name) { return (*dir_ / name).string(); }
  static std::string read(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream is closed at the end of its statement, so the file is complete before the
  // path is returned. Truncating rewrites an existing file in place.
  static std::string write(const std::string& name, const std::string& text) {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << text;
    return path(name);
  }
  // Turns success into "ok" and failure into its text, so a test can compare one string for both.
  static std::string error_of(const std::string& cert, const std::string& key) {
    auto r = build_tls_config(cert, key);
    return r ? std::string("ok") : r.error().to_string();
  }

  static inline fs::path* dir_ = nullptr;
  static inline bool ok_ = false;
};

TEST_F(TlsConfigTest, ChainKeepsEveryCertificateInFileOrder) {
  // Three certificates with a public key between them. The public key must be passed over without
  // ending the chain.
  const std::string cert = write("chain.crt", read("rsa.crt") + read("other.crt") + read("rsa.pub") + read("ec.crt"));
  auto config = build_tls_config(cert, path("rsa.key"));
  ASSERT_TRUE(config) << config.error().to_string();
  STACK_OF(X509)* extra = nullptr;
  // The stack still belongs to the context and must not be freed here.
  ASSERT_EQ(SSL_CTX_get0_chain_certs((*config)->native(), &extra), 1);
  // The first certificate is the server's own and is not counted among the extra ones, so three in
  // the file give 2.
  EXPECT_EQ(sk_X509_num(extra), 2);
}

TEST_F(TlsConfigTest, TakesTheFirstPrivateKeyOfAnyOfTheThreeKinds) {
  // A certificate before the key is skipped; PKCS#8, PKCS#1 and SEC1 are all read.
  EXPECT_EQ(error_of(path("rsa.crt"), write("k1.pem", read("rsa.crt") + read("rsa.key"))), "ok");
  EXPECT_EQ(error_of(path("rsa.crt"), path("rsa1.key")), "ok");
  // The EC key comes first, so it is the one used (and it matches the EC certificate).
  EXPECT_EQ(error_of(path("ec.crt"), write("k2.pem", read("ec.key") + read("rsa1.key"))), "ok");
  // The EC key at the front of k2.pem does not fit the RSA certificate. The fitting RSA key behind
  // it is not tried, so the build fails.
  EXPECT_NE(error_of(path("rsa.crt"), path("k2.pem")).find("TLS config error: "), std::string::npos);
}

TEST_F(TlsConfigTest, ErrorsNameTheirCause) {
  EXPECT_EQ(error_of(path("rsa.crt"), write("empty.key", "")), "Runtime error: No private key found in key file");
  // rfind with position 0 matches only at the start, so this tests a prefix and leaves the
  // system's wording open.
  EXPECT_EQ(error_of(path("rsa.crt"), path("missing.key")).rfind("IO error: ", 0), 0u);
  EXPECT_EQ(error_of(path("missing.crt"), path("rsa.key")).rfind("IO error: ", 0), 0u);
  // The file can be read but holds no certificate, which is a different error from a missing file.
  EXPECT_EQ(error_of(write("nocert.crt", read("rsa.pub")), path("rsa.key")).rfind("Runtime error: TLS config error: ", 0),
            0u);
  EXPECT_EQ(error_of(path("other.crt"), path("rsa.key")).rfind("Runtime error: TLS config error: ", 0), 0u);
  // 200 characters end inside the encoded data, so there is a BEGIN line without its END line.
  const std::string cut = read("rsa.crt").substr(0, 200);
  EXPECT_EQ(error_of(write("cut.crt", cut), path("rsa.key")).rfind("Runtime error: Failed to read certs: ", 0), 0u);
  EXPECT_EQ(error_of(path("rsa.crt"), write("cut.key", read("rsa.key").substr(0, 200)))
                .rfind("Runtime error: Failed to read private key: ", 0),
            0u);
}

TEST_F(TlsConfigTest, ChangedFilesAreUsedByTheNextBuild) {
  const std::string cert = write("live.crt", read("rsa.crt"));
  const std::string key = write("live.key", read("rsa.key"));
  auto first = build_tls_config(cert, key);
  auto again = build_tls_config(cert, key);
  ASSERT_TRUE(first && again);
  // Equal pointers mean one shared object, not two equal ones.
  EXPECT_EQ(first->get(), again->get()) << "unchanged files reuse the built configuration";

  // Rewritten in place (same inode), with the other pair of the same sizes class.
  write("live.crt", read("other.crt"));
  write("live.key", read("other.key"));
  auto changed = build_tls_config(cert, key);
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_NE(first->get(), changed->get());
  X509* now = SSL_CTX_get0_certificate((*changed)->native());
  char cn[64] = {};
  // Reads the subject of the certificate in use: "b" is that of other.crt, so the new pair was
  // really loaded.
  X509_NAME_get_text_by_NID(X509_get_subject_name(now), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "b");

  // A broken replacement fails the next build instead of serving the old pair.
  write("live.key", "");
  EXPECT_EQ(error_of(cert, key), "Runtime error: No private key found in key file");
}

}  // namespace
}  // namespace mervane
