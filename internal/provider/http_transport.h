#pragma once
// The HTTP exchange every model client uses: a request goes out, the status
// and headers come back, and the body is read incrementally (streams may run
// for many minutes). Implementations: CurlTransport; tests may script one.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::provider {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  Headers headers;
  std::string body;
};

// A response body being received. One thread reads it; Close may be called
// from any thread and makes a blocked Read return.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Reads up to `max` bytes into `buf`. Returns 0 at the end of the body, an
  // error when the transfer fails (connection reset, ...) or the context ends.
  virtual base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t max) = 0;
  // Abandons the transfer and releases the connection. Idempotent.
  virtual void Close() = 0;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::unique_ptr<ResponseBody> body;

  // First header with that name, compared without regard to ASCII case.
  std::optional<std::string> Header(std::string_view name) const;
};

// The payload a transport puts on the error of an exchange that found nobody
// to talk to: the connection was refused or the host cannot be reached. Trying
// again at once meets the same closed door, unlike a timeout or a reset.
struct ConnectRefused {};

// Whether a ConnectRefused payload is anywhere in the chain of `err`.
bool IsConnectRefused(const base::Error& err);

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends the request and returns once the status and headers have arrived.
  // Transport failures (refused, reset, TLS, timeout) and the context's end
  // are errors, a refused connection or unreachable host marked ConnectRefused;
  // any HTTP status is a response.
  virtual base::Result<HttpResponse> Send(const base::Context& ctx, const HttpRequest& request) = 0;
};

}  // namespace quorel::provider
