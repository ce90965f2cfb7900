/*
 * Turns a PEM certificate file and key file into a shared OpenSSL server context, and keeps the
 * ALPN and error-text helpers that work with it. build_tls_config reads both files and compares
 * their bytes with the single cached build; on a mismatch build_uncached parses the sections,
 * loads them into a new SSL_CTX and installs select_alpn. That callback runs inside the handshake,
 * so offer_http1_only must have marked the connection before then. The cache is the shared mutable
 * state, guarded by cache_mutex.
 */
#include "core/http/engine/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

namespace mervane {
namespace {

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
struct OpenSslFree {
  void operator()(void* p) const noexcept { OPENSSL_free(p); }
};

// The ALPN list on the wire: length-prefixed names in server preference order.
constexpr unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1',
                                   8, 'h', 't', 't', 'p', '/', '1', '.', '0'};

// The ex_data slot that marks a connection whose server speaks HTTP/1.x only.
int http1_only_index() {
  // A function-local static is initialised once even with concurrent callers, so the code that
  // sets the mark and the callback that reads it share one slot.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// SSL_select_next_proto walks its first list in order, so the server's preference decides. A
// client offering "http/1.1" then "h2" gets "h2" on an unmarked connection and "http/1.1" on a
// marked one.
int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  const bool http1_only = SSL_get_ex_data(ssl, http1_only_index()) != nullptr;
  // Without "h2" the list starts 3 bytes in.
  const unsigned char* list = http1_only ? kAlpn + 3 : kAlpn;
  // The full list is 3 + 9 + 9 = 21 bytes; without "h2" 18 remain. Pointer and length must move
  // together, or the callback would read past the array.
  const unsigned int len = http1_only ? sizeof kAlpn - 3 : sizeof kAlpn;
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, list, len, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN (served as HTTP/1.x)
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

struct PemSection {
  std::string label;
  std::vector<unsigned char> der;
};

// Reads the next PEM section. Returns false at the end of the input; an error is a format fault.
Result<bool> next_section(BIO* bio, PemSection& out) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ERR_clear_error();
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    // Running out of input shows up as "no start line", which also covers a file without any PEM
    // text: it yields no sections instead of a fault. The queue was cleared before the call, so
    // this error belongs to it.
    const unsigned long err = ERR_peek_last_error();
    if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      return false;
    }
    return fail(ServerError::runtime_error(tls_error_text("invalid PEM")));
  }
  // OpenSSL allocated all three buffers, so they need OPENSSL_free. Taking ownership before the
  // copies below frees them even if a copy throws.
  std::unique_ptr<char, OpenSslFree> n(name), h(header);
  std::unique_ptr<unsigned char, OpenSslFree> d(data);
  out.label = name;
  out.der.assign(data, data + len);
  return true;
}

// Reads a whole file. Error: IoError with the operating-system error.
Result<std::string> read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return fail(ServerError::io_error(errno));
  std::string out;
  char block[8192];
  for (;;) {
    const std::size_t n = std::fread(block, 1, sizeof block, f);
    out.append(block, n);
    // A short block means end of file or an error, told apart by ferror below. A file of exactly
    // 8192 bytes takes a second read that returns 0.
    if (n < sizeof block) break;
  }
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  const int err = errno;
  std::fclose(f);
  if (failed) return fail(ServerError::io_error(err));
  return out;
}

// The BIO reads `bytes` in place without copying, so the string must outlive it.
std::unique_ptr<BIO, BioFree> memory_bio(const std::string& bytes) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

Result<std::shared_ptr<const TlsConfig>> build_uncached(const std::string& cert_pem, const std::string& key_pem) {
  std::vector<std::vector<unsigned char>> chain;
  {
    auto bio = memory_bio(cert_pem);
    if (!bio) return fail(ServerError::runtime_error("Failed to read certs: " + tls_error_text("out of memory")));
    PemSection section;
    for (;;) {
      auto more = next_section(bio.get(), section);
      if (!more) return fail(ServerError::runtime_error("Failed to read certs: " + more.error().text()));
      if (!*more) break;
      // Sections with other labels are skipped, so a file that also holds the key still works.
      if (section.label == "CERTIFICATE") chain.push_back(std::move(section.der));
    }
  }
  PemSection key;
  {
    auto bio = memory_bio(key_pem);
    if (!bio) return fail(ServerError::runtime_error("Failed to read private key: " + tls_error_text("out of memory")));
    for (;;) {
      auto more = next_section(bio.get(), key);
      if (!more) return fail(ServerError::runtime_error("Failed to read private key: " + more.error().text()));
      if (!*more) return fail(ServerError::runtime_error("No private key found in key file"));
      // The first section with one of these labels wins; anything before it, such as a
      // certificate, is passed over.
      if (key.label == "RSA PRIVATE KEY" || key.label == "PRIVATE KEY" || key.label == "EC PRIVATE KEY") break;
    }
  }

  auto config_error = [](std::string_view fallback) {
    return fail(ServerError::runtime_error("TLS config error: " + tls_error_text(fallback)));
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return config_error("cannot create a TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  if (chain.empty()) return config_error("no certificate in the certificate file");
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const unsigned char* p = chain[i].data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(chain[i].size())));
    if (!cert) return config_error("invalid certificate");
    // The first certificate must be the server's own; the rest are sent as its chain in file
    // order. Both calls take their own reference, so `cert` may be freed at the end of each pass.
    const int ok = i == 0 ? SSL_CTX_use_certificate(ctx.get(), cert.get())
                          : static_cast<int>(SSL_CTX_add1_chain_cert(ctx.get(), cert.get()));
    if (ok != 1) return config_error("unusable certificate");
  }
  const unsigned char* p = key.der.data();
  EVP_PKEY* raw = nullptr;
  // The two older labels name the key type. A plain "PRIVATE KEY" carries its type inside the
  // encoding, so it is detected from there.
  if (key.label == "RSA PRIVATE KEY") raw = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key.der.size()));
  else if (key.label == "EC PRIVATE KEY") raw = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(key.der.size()));
  else raw = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.der.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw);
  if (!pkey) return config_error("unusable private key");
  if (SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) != 1) return config_error("unusable private key");
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return config_error("private key does not match the certificate");
  SSL_CTX_set_alpn_select_cb(ctx.get(), &select_alpn, nullptr);
  return std::make_shared<const TlsConfig>(ctx.release());
}

struct CacheEntry {
  std::string cert_pem, key_pem;
  std::shared_ptr<const TlsConfig> config;
};

std::mutex cache_mutex;
CacheEntry cache;  // the last configuration built (a worker serves one certificate pair)

}  // namespace

// Drops one reference only: an SSL object made from this context holds its own, so open
// connections outlive a replaced configuration.
TlsConfig::~TlsConfig() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const TlsConfig>> build_tls_config(std::string_view cert_path, std::string_view key_path) {
  // Both files are read for every connection; only the parsing and key checks are saved when
  // their bytes are exactly those of the last build.
  auto cert = read_file(std::string(cert_path));
  if (!cert) return fail(std::move(cert.error()));
  auto key = read_file(std::string(key_path));
  if (!key) return fail(std::move(key.error()));
  {
    // The lock is released before a build, so slow parsing does not hold up other threads. Two
    // threads may then build the same pair; each gets a valid result and the later one stays
    // cached.
    std::lock_guard lock(cache_mutex);
    if (cache.config && cache.cert_pem == *cert && cache.key_pem == *key) return cache.config;
  }
  auto built = build_uncached(*cert, *key);
  if (!built) return built;
  std::lock_guard lock(cache_mutex);
  // The file bytes are moved only now, after the build has used them. A failed build returns
  // earlier and leaves the previous entry in place.
  cache = CacheEntry{std::move(*cert), std::move(*key), *built};
  return built;
}

void offer_http1_only(void* ssl) noexcept {
  // Only the address matters: select_alpn tests the slot for non-null and never reads the value.
  static int marker = 1;
  SSL_set_ex_data(static_cast<SSL*>(ssl), http1_only_index(), &marker);
}

// The view points into memory owned by the SSL object, so it must not be used after that object is
// freed.
std::string_view negotiated_alpn(const void* ssl) noexcept {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(static_cast<const SSL*>(ssl), &data, &len);
  if (data == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(data), len);
}

std::string tls_error_text(std::string_view fallback) {
  std::string text;
  // Takes the calling thread's errors oldest first, joined as "first; second". Leftovers from
  // earlier calls would be included, hence the ERR_clear_error before operations whose text is
  // reported.
  while (unsigned long err = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(err, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  if (text.empty()) text.assign(fallback);
  return text;
}

}  // namespace mervane
