/*
 * Neither function closes a descriptor or unlinks a file, so when write_all fails the caller still
 * holds the open descriptor and the partly written file.
 */
#include "core/file_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

namespace mervane {

int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write may take only part of the text, so the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int create_sibling(const std::filesystem::path& target, std::filesystem::path& created, unsigned mode) {
  // Shared by all threads; relaxed order is enough because only distinct values matter.
  static std::atomic<std::uint64_t> counter{0};
  const std::filesystem::path dir = target.parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    created = dir.empty() ? std::filesystem::path(name) : dir / name;
    const int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    // Only a taken name is retried, with the next counter value.
    if (fd >= 0 || errno != EEXIST) return fd >= 0 ? fd : -errno;
  }
  return -EEXIST;
}

}  // namespace mervane
