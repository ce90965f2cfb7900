// A stand-in for the logger daemon: accepts log-client connections on a Unix socket and keeps the
// message of every Log record it receives.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logging/log_client.hpp"
#include "logging/logging_test_support.hpp"

namespace mervane::testing {

class FakeLogSocket {
 public:
  explicit FakeLogSocket(std::string path) : path_(std::move(path)) {
    listen_fd_ = testing_support::listen_unix(path_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeLogSocket() {
    stop_ = true;
    thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return listen_fd_ >= 0; }
  const std::string& path() const { return path_; }

  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t count(const std::string& message) const {
    std::size_t n = 0;
    for (const auto& m : messages()) n += m == message ? 1 : 0;
    return n;
  }

 private:
  void serve() {
    std::vector<int> conns;
    std::vector<std::string> buffers;
    while (!stop_) {
      std::vector<pollfd> fds;
      if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::size_t i = 0;
      if (listen_fd_ >= 0) {
        if (fds[0].revents & POLLIN) {
          const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            conns.push_back(c);
            buffers.emplace_back();
          }
        }
        i = 1;
      }
      for (std::size_t k = 0; i < fds.size(); ++i, ++k) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) continue;
        buffers[k].append(buf, static_cast<std::size_t>(n));
        drain(buffers[k]);
      }
    }
    for (int c : conns) ::close(c);
  }
  void drain(std::string& buf) {
    while (buf.size() >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
      const std::size_t len = p[0] | (p[1] << 8) | (p[2] << 16) | (std::size_t(p[3]) << 24);
      if (buf.size() < 4 + len) return;
      auto event = decode_log_event(std::string_view(buf).substr(4, len));
      if (event) {
        if (const auto* log = std::get_if<LogEvent::Log>(&event->data)) {
          std::lock_guard lock(mutex_);
          messages_.push_back(log->message);
        }
      }
      buf.erase(0, 4 + len);
    }
  }

  std::string path_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace mervane::testing
