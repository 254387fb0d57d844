#pragma once
// Helpers of the web tool tests: a loopback server with scripted pages
// (redirect chains, sized bodies, slow answers) and a fetch client whose name
// resolution is scripted, in a context where loopback passes the checks.

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/testing/http_server.h"
#include "internal/tools/testing/allow_loopback.h"
#include "internal/tools/testing/fake_resolver.h"
#include "internal/tools/web/fetch_client.h"

namespace quorel::tools::testing {

// "/<name>/0" redirects to "/<name>/1" and so on; "/<name>/<hops>" answers "arrived".
inline void RouteRedirectChain(base::testing::TestHttpServer& server, const std::string& name,
                               int hops) {
  for (int i = 0; i < hops; ++i) {
    const std::string next = "/" + name + "/" + std::to_string(i + 1);
    server.Route("GET", "/" + name + "/" + std::to_string(i),
                 [next](const base::testing::HttpRequest&, base::testing::ResponseWriter& w) {
                   w.Respond(302, "", {{"Location", next}});
                 });
  }
  server.Route("GET", "/" + name + "/" + std::to_string(hops),
               [](const base::testing::HttpRequest&, base::testing::ResponseWriter& w) {
                 w.Respond(200, "arrived");
               });
}

// A resolver that answers `first` for the first `first_count` lookups of any
// name and `later` afterwards: a name that changes its address between the
// check and the connection.
class RebindingResolver final : public HostResolver {
 public:
  RebindingResolver(std::string first, int first_count, std::string later)
      : first_(*IpAddress::Parse(first)), later_(*IpAddress::Parse(later)), left_(first_count) {}

  base::Result<std::vector<IpAddress>> LookupAll(const base::Context& ctx,
                                                 std::string_view) override {
    QUOREL_RETURN_IF_ERROR(ctx.Err());
    std::lock_guard lock(mu_);
    if (left_ > 0) {
      --left_;
      return std::vector<IpAddress>{first_};
    }
    return std::vector<IpAddress>{later_};
  }

 private:
  std::mutex mu_;
  IpAddress first_;
  IpAddress later_;
  int left_;
};

// A fetch client resolving through `resolver`, and a context carrying it with
// loopback allowed.
struct WebFixture {
  FakeResolver resolver;
  FetchClient client;
  base::Context ctx;

  explicit WebFixture(FetchClientOptions options = {})
      : client((options.resolver = &resolver, options)),
        ctx(WithFetchClient(AllowLoopbackForTest(base::Context::Background()), &client)) {}

  // The same client without the loopback switch: every check applies.
  base::Context StrictContext() const {
    return WithFetchClient(base::Context::Background(), const_cast<FetchClient*>(&client));
  }
};

}  // namespace quorel::tools::testing
