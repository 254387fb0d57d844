#pragma once
// A plain TCP client of 127.0.0.1 for server tests, for what an HTTP library
// will not send: a body pushed whole before reading, headers that never end,
// repeated header lines. Every wait is bounded (20 s) so a test fails instead
// of hanging. Not thread-safe, except that one thread may send while another
// reads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorel::base::testing {

class RawClient {
 public:
  explicit RawClient(uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Whether the connection was made.
  bool ok() const { return fd_ >= 0; }
  // Sends everything; false when the server stopped taking it.
  bool Send(std::string_view data);
  // Sends `total` bytes of blanks; false when the server stopped taking them.
  bool SendFiller(size_t total);
  // Everything up to the end of the answer's headers ("" when the connection
  // ended before any).
  std::string ReadHead();
  // Reads until the server ends the connection; false when it did not
  // within the wait.
  bool Closed();

 private:
  int fd_;
};

// The status code of an answer's head ("HTTP/1.1 403 Forbidden…"), or 0.
int StatusOf(std::string_view head);

}  // namespace quorel::base::testing
