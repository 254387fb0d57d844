#pragma once
// The baseline of the streaming benchmarks: a plain libcurl easy POST of "{}"
// over HTTP/1.1 that hands every chunk it receives to a sink, nothing else between.

#include <cstddef>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace quorel::bench {

// Receives the body of a raw read, chunk by chunk, as curl delivers it.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual void Feed(std::string_view data) = 0;
};

// POSTs "{}" to `url` and feeds the answer's body to `sink` until it ends.
inline void RawCurlPost(const std::string& url, ChunkSink& sink) {
  auto write = [](char* data, size_t size, size_t count, void* user) -> size_t {
    static_cast<ChunkSink*>(user)->Feed(std::string_view(data, size * count));
    return size * count;
  };
  curl_write_callback callback = write;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, callback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
}

}  // namespace quorel::bench
