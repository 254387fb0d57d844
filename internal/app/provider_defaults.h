#pragma once
// Public addresses and default models of the services the settings and the
// environment can name.

#include <string_view>

namespace quorel::app {

inline constexpr std::string_view kDeepSeekOpenAIURL = "https://api.deepseek.com/v1";
inline constexpr std::string_view kQwenBaseURL =
    "https://dashscope-intl.aliyuncs.com/compatible-mode/v1";
inline constexpr std::string_view kQwenDefaultModel = "qwen-plus";
inline constexpr std::string_view kOpenAIBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kOpenAIDefaultModelRemote = "gpt-4o-mini";
inline constexpr std::string_view kBazaarlinkBaseURL = "https://bazaarlink.ai/api/v1";
inline constexpr std::string_view kBazaarlinkModel = "auto:free";
inline constexpr std::string_view kOllamaBaseURL = "http://127.0.0.1:11434/v1";

}  // namespace quorel::app
