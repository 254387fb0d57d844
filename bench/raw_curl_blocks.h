#pragma once
// The baseline of the file-block benchmarks: one bare libcurl easy request to
// a relay's block route with the signed headers given, the PUT body straight
// from memory, the GET body copied as it arrives into a reader's buffer of
// 256 KiB (reused, as the client's reader reuses its own): the bytes reach
// the caller's memory, as they must for the client, and are then dropped.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace quorel::bench {

struct RawBlockReply {
  long status = 0;
  size_t received = 0;  // body bytes of the answer
  std::vector<char> reader = std::vector<char>(256 << 10);
};

// `method` is "PUT" (sends `body`), "GET" or "DELETE"; `headers` are whole
// header lines ("X-TC-Room: ...").
inline RawBlockReply RawCurlBlock(const std::string& url, const std::string& method,
                                  const std::vector<std::string>& headers,
                                  const std::string* body = nullptr) {
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  struct Source {
    const std::string* data;
    size_t off = 0;
  } src{body};
  if (method == "PUT") {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_read_callback read = [](char* out, size_t size, size_t n, void* user) -> size_t {
      auto* s = static_cast<Source*>(user);
      size_t len = std::min(size * n, s->data->size() - s->off);
      std::memcpy(out, s->data->data() + s->off, len);
      s->off += len;
      return len;
    };
    curl_easy_setopt(e, CURLOPT_READFUNCTION, read);
    curl_easy_setopt(e, CURLOPT_READDATA, &src);
  } else if (method == "DELETE") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
  }
  RawBlockReply reply;
  curl_write_callback count = [](char* data, size_t size, size_t n, void* user) -> size_t {
    auto* r = static_cast<RawBlockReply*>(user);
    for (size_t done = 0; done < size * n;) {
      const size_t at = r->received % r->reader.size();
      const size_t len = std::min(size * n - done, r->reader.size() - at);
      std::memcpy(r->reader.data() + at, data + done, len);
      done += len;
      r->received += len;
    }
    return size * n;
  };
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, count);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
  curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_cleanup(e);
  curl_slist_free_all(list);
  return reply;
}

}  // namespace quorel::bench
