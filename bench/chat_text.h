#pragma once
// Sample chat text shared by the benchmarks that store or encode messages.

#include <string>
#include <vector>

#include "internal/provider/message.h"

namespace quorel::bench {

// Prose of ~2.9 KB, like a working chat: Latin, Cyrillic, markup that needs
// escaping, code and new lines; `i` makes each message different.
inline std::string ChatMessageText(int i) {
  std::string text;
  for (int part = 0; part < 7; ++part) {
    text += "Проверим файл <main.cpp> & заголовки: функция Run() вызывается ";
    text += std::to_string(i * 7 + part);
    text += " раз.\nThe model said: \"use std::vector<int> & reserve\" — ok.\t";
    text += "if (a < b && c > d) { return \"done\"; }\n";
    text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod.\n";
  }
  return text;
}

// A history of `n` messages: user, assistant with a read call, tool result.
inline std::vector<provider::Message> ChatHistory(int n) {
  std::vector<provider::Message> out;
  for (int i = 0; i < n; ++i) {
    provider::Message m{.role = i % 3 == 0 ? "user" : (i % 3 == 1 ? "assistant" : "tool"),
                        .content = ChatMessageText(i)};
    if (i % 3 == 1) {
      m.tool_calls = {{.id = "call_" + std::to_string(i),
                       .type = "function",
                       .function = {.name = "read", .arguments = R"({"path":"src/a.cpp"})"}}};
    }
    if (i % 3 == 2) {
      m.tool_call_id = "call_" + std::to_string(i - 1);
      m.name = "read";
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace quorel::bench
