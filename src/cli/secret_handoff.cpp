/*
 * Packs the secret fields of a ServerConfig into one byte string for a child's standard input, and
 * unpacks them there. Both directions walk kSecretFields in the same order and the bytes carry no
 * field names, so parent and child must agree on that list. Decoding fills a copy of the config,
 * which replaces the caller's only after the whole input has been accepted.
 */
#include "cli/secret_handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/codec/payload.hpp"
#include "core/runtime/self_launch.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/text.hpp"

namespace mervane::cli {

std::string encode_secrets(const ServerConfig& config) {
  codec::PayloadWriter w;
  for (auto field : kSecretFields) {
    // The presence tag keeps a secret that is set but empty apart from one that is unset; only a
    // set one is followed by its text.
    if (const auto& value = config.*field) {
      w.some();
      w.str(*value);
    } else {
      w.none();
    }
  }
  return w.take();
}

namespace {

// Returns bytes only at end of input, so it blocks while a write end of the pipe stays open.
Result<std::string> read_all_stdin() {
  std::string bytes;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ServerError::io_error(errno));
    if (n == 0) return bytes;
    bytes.append(block, static_cast<std::size_t>(n));
    // Checked after each block, so the buffer holds at most one block more than the limit; exactly
    // kMaxStdinData bytes still pass.
    if (bytes.size() > kMaxStdinData) return fail(ServerError::custom("more than " + std::to_string(kMaxStdinData) + " bytes"));
  }
}

Result<void> decode_secrets(std::string_view bytes, ServerConfig& config) {
  codec::PayloadReader r(bytes);
  ServerConfig decoded = config;
  for (auto field : kSecretFields) {
    auto present = r.option_tag();
    if (!present) return fail(present.error());
    if (!*present) {
      (decoded.*field).reset();
      continue;
    }
    auto value = r.str();
    if (!value) return fail(value.error());
    decoded.*field = std::move(*value);
  }
  if (r.remaining() != 0) return fail(ServerError::custom("unexpected bytes after the secrets"));
  config = std::move(decoded);
  return {};
}

}  // namespace

Result<void> take_handed_secrets(ServerConfig& config) {
  // Only a pipe can have been handed: a terminal would wait for typing, a file is nobody's secret.
  struct stat st {};
  Result<std::string> bytes = ::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode)
                                  ? read_all_stdin()
                                  : Result<std::string>(fail(ServerError::custom("standard input is not a pipe")));
  // Nothing is read from standard input after this; a child of this process inherits /dev/null.
  if (UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC)); null) (void)::dup2(null.get(), STDIN_FILENO);
  Result<void> taken = bytes ? decode_secrets(*bytes, config) : Result<void>(fail(bytes.error()));
  if (!taken) {
    return fail(ServerError::custom("Could not read the secrets handed on standard input: " + taken.error().to_string()));
  }
  return {};
}

}  // namespace mervane::cli
