#pragma once
// Sample chat text shared by the benchmarks that store or encode messages.

#include <string>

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

}  // namespace quorel::bench
