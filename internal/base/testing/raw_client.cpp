/*
 * A blocking loopback client that sends arbitrary bytes and reads replies without interpreting
 * them, apart from StatusOf, which picks the code out of a response head.
 */
#include "internal/base/testing/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quorel::base::testing {

RawClient::RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // After a failed connect the descriptor is -1, so the destructor closes nothing.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Each receive or send gives up after 20 seconds.
  timeval tv{20, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::SendFiller(size_t total) {
  static const std::string chunk(1 << 20, ' ');
  while (total > 0) {
    const size_t n = std::min(total, chunk.size());
    if (!Send(std::string_view(chunk).substr(0, n))) return false;
    total -= n;
  }
  return true;
}

std::string RawClient::ReadHead() {
  std::string out;
  char c;
  // Reads single bytes so that nothing behind the head is taken from the socket. On a close or
  // timeout the partial head is returned.
  while (out.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.push_back(c);
  }
  return out;
}

bool RawClient::Closed() {
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) continue;
    // Pending data is discarded first. A timeout is an error other than ECONNRESET, so a
    // connection still open gives false.
    return n == 0 || errno == ECONNRESET;
  }
}

int StatusOf(std::string_view head) {
  // In "HTTP/1.1 200" the code fills positions 9 to 11, hence at least 12 characters.
  if (!head.starts_with("HTTP/1.") || head.size() < 12) return 0;
  int code = 0;
  for (char c : head.substr(9, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

}  // namespace quorel::base::testing
