// The TLS server configuration: certificate chain and private key from PEM files, no client
// certificates, ALPN "h2", "http/1.1", "http/1.0" (server preference), TLS 1.2 and 1.3.
//
// The files are read anew for every connection; the parsed configuration is reused only while
// both files hold exactly the bytes it was built from, so a replaced or rewritten file is used
// by the very next connection.
//
// Thread-safe: build_tls_config may be called from any thread; a TlsConfig is immutable once built.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct ssl_ctx_st;

namespace mervane {

// A shared, immutable OpenSSL server context (SSL_CTX), freed with its last holder.
class TlsConfig {
 public:
  explicit TlsConfig(ssl_ctx_st* ctx) noexcept : ctx_(ctx) {}
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;
  ssl_ctx_st* native() const noexcept { return ctx_; }

 private:
  ssl_ctx_st* ctx_;
};

// Errors: IoError when a file cannot be opened; RuntimeError "Failed to read certs: {}",
// "Failed to read private key: {}", "No private key found in key file", "TLS config error: {}".
Result<std::shared_ptr<const TlsConfig>> build_tls_config(std::string_view cert_path, std::string_view key_path);

// Before the handshake: this connection offers only "http/1.1" and "http/1.0", so a client that
// would prefer "h2" settles on HTTP/1.1 instead of meeting a server that cannot speak it.
void offer_http1_only(void* ssl) noexcept;

// The ALPN protocol the handshake selected ("h2", "http/1.1", "http/1.0"), empty for none.
std::string_view negotiated_alpn(const void* ssl) noexcept;

// OpenSSL's error queue as one text (drained), or `fallback` when it is empty.
std::string tls_error_text(std::string_view fallback);

}  // namespace mervane
