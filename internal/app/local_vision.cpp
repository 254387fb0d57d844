/*
 * Asks a local Ollama server to describe or read an image. OllamaVisionModels ranks the installed
 * vision models, and TryLocalVision takes the first, shrinks the image, posts a chat request
 * through Post and decodes the reply with DecodeInto. An empty reply is asked for once more, and
 * both calls share one deadline. Failures end in an empty list or an unanswered result instead of
 * an error for the caller.
 */
#include "internal/app/local_vision.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/app/image_resize.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/provider/curl_transport.h"
#include "internal/provider/ollama_detect.h"

namespace quorel::app {
namespace {

// Bytes of an answer read at most: a model's reply is a few kilobytes.
constexpr size_t kMaxAnswerBytes = 16 << 20;

// Splits QUOREL_VISION_MODEL at commas, trims the parts and drops blank ones: " bak , ,llava"
// gives "bak" and "llava". A variable of only commas and spaces gives an empty list, the same as
// an unset one.
std::vector<std::string> Prefixes() {
  std::vector<std::string> out;
  if (const char* env = std::getenv("QUOREL_VISION_MODEL"); env != nullptr && *env != '\0') {
    std::string_view rest(env);
    while (true) {
      const size_t comma = rest.find(',');
      std::string_view part = base::TrimSpace(rest.substr(0, comma));
      if (!part.empty()) out.emplace_back(part);
      // Must come before remove_prefix: npos + 1 wraps to 0, so the rest would not get shorter and
      // the loop would not end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

struct Exchange {
  int status = 0;
  std::string body;
};

// Sends one JSON POST and collects the whole reply. Returns nullopt with *error filled when
// sending or reading fails or the reply is too large; an HTTP error status is still a normal
// Exchange, which the caller must check.
std::optional<Exchange> Post(const base::Context& ctx, provider::HttpTransport& transport,
                             const std::string& url, const std::string& body, base::Error* error) {
  provider::HttpRequest request{.method = "POST",
                                .url = url,
                                .headers = {{"Content-Type", "application/json"}},
                                .body = body};
  base::Result<provider::HttpResponse> response = transport.Send(ctx, request);
  if (!response) {
    *error = response.error();
    return std::nullopt;
  }
  Exchange out{.status = response->status, .body = {}};
  if (response->body == nullptr) return out;
  // Closes the body on every way out below, the early returns for a read error and an oversized
  // answer included.
  struct Closer {
    provider::ResponseBody& body;
    ~Closer() { body.Close(); }
  } closer{*response->body};
  char buf[16 * 1024];
  for (;;) {
    base::Result<size_t> n = response->body->Read(ctx, buf, sizeof buf);
    if (!n) {
      *error = n.error();
      return std::nullopt;
    }
    if (*n == 0) break;
    // Tested before appending, so the text does not grow past the cap: exactly 16777216 bytes
    // pass, one more fails.
    if (out.body.size() + *n > kMaxAnswerBytes) {
      *error = base::Error("answer too large");
      return std::nullopt;
    }
    out.body.append(buf, *n);
  }
  return out;
}

// Filled by up to two replies in turn; a field the second reply lacks keeps what the first one
// gave.
struct ChatAnswer {
  std::string content;
  std::string thinking;
};

// Fills the fields present in `body`; false when it does not decode.
bool DecodeInto(std::string_view body, ChatAnswer& answer, std::string* why) {
  base::Result<nlohmann::json> j = base::ParseJson(body);
  if (!j || !j->is_object()) {
    if (why != nullptr) *why = j ? "not an object" : j.error().What();
    return false;
  }
  auto msg = j->find("message");
  // A missing or null message counts as decoded with nothing filled in, so the caller sees empty
  // content and retries instead of logging a decode error.
  if (msg == j->end() || msg->is_null()) return true;
  if (!msg->is_object()) {
    if (why != nullptr) *why = "message is not an object";
    return false;
  }
  // Content is stored before thinking is checked, so a false return can leave content already
  // replaced.
  for (auto [key, field] :
       {std::pair{"content", &answer.content}, std::pair{"thinking", &answer.thinking}}) {
    auto it = msg->find(key);
    if (it == msg->end() || it->is_null()) continue;
    if (!it->is_string()) {
      if (why != nullptr) *why = std::string(key) + " is not a text";
      return false;
    }
    *field = it->get<std::string>();
  }
  return true;
}

}  // namespace

std::vector<std::string> OllamaVisionModels(const base::Context& ctx,
                                            const LocalVisionOptions& options) {
  provider::OllamaDetectOptions detect;
  detect.tags_url = options.base_url + "/api/tags";
  detect.timeout = options.list_timeout;
  std::optional<std::vector<provider::OllamaModel>> models =
      provider::ListOllamaModels(ctx, detect);
  if (!models) return {};
  std::vector<std::string> vision;
  for (const provider::OllamaModel& m : *models) {
    const bool has =
        std::find(m.capabilities.begin(), m.capabilities.end(), "vision") != m.capabilities.end();
    // Drops repeated names but keeps the server's order, which decides between models that match
    // the same prefix.
    if (has && !m.name.empty() && std::find(vision.begin(), vision.end(), m.name) == vision.end()) {
      vision.push_back(m.name);
    }
  }
  std::vector<std::string> prefixes = Prefixes();
  // Remembered before the built-in prefixes are filled in, because the last step needs to know
  // whose prefixes these are.
  const bool from_env = !prefixes.empty();
  if (!from_env) prefixes.assign(std::begin(kVisionModelPrefixes), std::end(kVisionModelPrefixes));
  std::vector<std::string> out;
  // The outer loop runs over prefixes, so their order outranks the server's. With llava:7b,
  // minicpm-v:8b and qwen3-vl:2b-q4 installed, the built-in list puts qwen3-vl:2b-q4 first and
  // minicpm-v:8b second; llava:7b matches none and is added after the loop.
  for (const std::string& prefix : prefixes) {
    for (const std::string& name : vision) {
      if (name.starts_with(prefix) && std::find(out.begin(), out.end(), name) == out.end()) {
        out.push_back(name);
      }
    }
  }
  if (!from_env) {
    for (const std::string& name : vision) {
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
  }
  return out;
}

LocalVisionAnswer TryLocalVision(const base::Context& ctx, std::string_view image_base64,
                                 std::string_view prompt, const LocalVisionOptions& options) {
  const std::vector<std::string> models = OllamaVisionModels(ctx, options);
  if (models.empty()) return {};
  const std::string& model = models.front();

  std::string image(image_base64);
  // Shrinking is optional: when it fails, for instance on data that is no image, the original goes
  // out unchanged.
  if (base::Result<std::string> small = ResizeImageForVLM(image_base64, kVLMMaxSide)) {
    image = std::move(*small);
  } else {
    base::LogLine(
        fmt::format("[vision] resize skipped ({}), sending original", small.error().What()));
  }
  // "stream" is off because DecodeInto parses the body as a single JSON object, while a streamed
  // chat reply is a series of them.
  const nlohmann::json request = {
      {"model", model},
      {"messages", nlohmann::json::array({{{"role", "user"},
                                           {"content", std::string(prompt)},
                                           {"images", nlohmann::json::array({image})}}})},
      {"stream", false},
      {"think", false},
      {"keep_alive", "5m"},
      {"options", {{"num_predict", 4096}}},
  };
  const std::string body = request.dump();
  const std::string url = options.base_url + "/api/chat";

  // One deadline for the first call and the retry together, so a slow first answer leaves less
  // time for the second. The model list and the resize above do not count against it.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, options.call_timeout);
  base::ScopedCancel cancel_on_exit(std::move(cancel));
  provider::CurlTransport transport;
  base::Error error("");
  std::optional<Exchange> first = Post(call_ctx, transport, url, body, &error);
  if (!first) {
    base::LogLine(fmt::format("[vision] local ollama call failed: {}", error.What()));
    return {};
  }
  if (first->status != 200) {
    base::LogLine(fmt::format("[vision] local ollama HTTP {}", first->status));
    return {};
  }
  ChatAnswer answer;
  std::string why;
  if (!DecodeInto(first->body, answer, &why)) {
    std::string_view cut(first->body);
    std::string shown(cut.substr(0, 120));
    if (cut.size() > 120) shown += "...";
    base::LogLine(fmt::format("[vision] local decode err: {} (body={})", why, shown));
    return {};
  }
  // Only blank content is retried; the transport, status and decode failures above return at once.
  if (base::TrimSpace(answer.content).empty()) {
    base::LogLine(fmt::format("[vision] local empty content, retrying once (model={})", model));
    std::optional<Exchange> second = Post(call_ctx, transport, url, body, &error);
    // The retry decodes into the same answer and its failures are ignored, so the thinking text of
    // the first reply survives a 500 or a reply without fields.
    if (second && second->status == 200) (void)DecodeInto(second->body, answer, nullptr);
  }
  std::string text(base::TrimSpace(answer.content));
  if (text.empty()) text = std::string(base::TrimSpace(answer.thinking));
  if (text.empty()) {
    base::LogLine(fmt::format("[vision] local empty content (model={})", model));
    return {};
  }
  return {.text = std::move(text), .model = model, .answered = true};
}

}  // namespace quorel::app
