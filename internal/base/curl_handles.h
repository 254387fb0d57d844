#pragma once
// libcurl's process-wide set-up, done once, and owning handles for its
// objects. Only code that links libcurl includes this.

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace quorel::base::curl {

inline void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCloser {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiCloser {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListCloser {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlCloser {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

using Easy = std::unique_ptr<CURL, EasyCloser>;
using Multi = std::unique_ptr<CURLM, MultiCloser>;
using List = std::unique_ptr<curl_slist, ListCloser>;
using Url = std::unique_ptr<CURLU, UrlCloser>;

}  // namespace quorel::base::curl
