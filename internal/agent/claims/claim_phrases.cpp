/*
 * Classifies requests and answers by searching lower-cased text for fixed phrases, with no state
 * kept between calls. Requests get a plain substring search. Answers are first stripped of code
 * and quotations, then cut into sentences, and a phrase counts if its sentence is not hypothetical
 * and no negation word stands near it. A separate pair of functions collects recent command
 * outputs and checks whether an answer repeats one of their lines word for word. Text is UTF-8
 * throughout: offsets and windows are in bytes, while word boundaries and line lengths are in
 * decoded characters.
 */
#include "internal/agent/claims/claim_phrases.h"

#include <algorithm>
#include <array>
#include <set>

#include "internal/base/text.h"

namespace quorel::agent {
namespace {

// Matched as substrings, so a stem also covers its longer forms. The blank after "add " keeps
// "address" from matching, but also means the word needs something after it. The array size must
// equal the number of entries: a spare slot would be an empty phrase, which is found in any text.
constexpr std::array<std::string_view, 58> kWorkRequestPhrases = {
    "сделай",    "сделать",     "сдлай",       "добавь",        "добавить",    "поправь",
    "поправить", "исправь",     "исправить",   "почини",        "починить",    "фикс",
    "реализуй",  "реализовать", "внедри",      "внедрить",      "напиши",      "написать",
    "допиши",    "дописать",    "создай",      "создать",       "сгенерируй",  "сгенерировать",
    "перепиши",  "переписать",  "отрефактори", "отрефакторить", "отрефакторь", "удали",
    "удалить",   "перенеси",    "перенести",   "вынеси",        "вынести",     "замени",
    "заменить",  "обнови",      "обновить",    "доработай",     "доработать",  "собери",
    "собрать",   "запусти",     "запустить",   "прогони",       "прогнать",    "правь",
    "править",   "поправки",    "fix ",        "implement",     "add ",        "create ",
    "write ",    "refactor",    "update ",     "remove "};

// Topic stems that make a request count as work even without a verb from the table above. They
// match inside longer words too: "лог" is found in "блог".
constexpr std::array<std::string_view, 17> kWorkTopicPhrases = {
    "тест",   "файл",  "сборк", "баг",   "вёрстк",    "верстк",    "компил",  "дефект",  "рефактор",
    "миграц", "стрим", "лог",   "ошибк", "exception", "traceback", "go test", "go build"};

// Mostly cut before the ending, so "тесты прош" covers "тесты прошли". Spellings with "ё" and "е"
// are separate entries, because the search does not treat the two letters as equal.
constexpr std::array<std::string_view, 25> kExecClaimPhrases = {
    "vet чист",       "vet без замечан", "vet не выдал",  "vet прош",    "тесты прош",
    "тесты проход",   "тесты зелён",     "тесты зелен",   "тесты успеш", "тест прош",
    "тест зелён",     "тест зелен",      "тесты прогнан", "пакет зелён", "пакет зелен",
    "сборка прош",    "сборка успеш",    "сборка зел",    "exit code 0", "выход 0",
    "код возврата 0", "запустил",        "прогнал",       "запускал",    "выполнил команду"};

// The verbs here carry "я" in front, so "Иван создал" does not match "я создал". Phrases about the
// file or the changes themselves need no pronoun.
constexpr std::array<std::string_view, 36> kArtifactClaimPhrases = {"я создал",
                                                                    "я создала",
                                                                    "я изменил",
                                                                    "я изменила",
                                                                    "я добавил",
                                                                    "я добавила",
                                                                    "я исправил",
                                                                    "я исправила",
                                                                    "я удалил",
                                                                    "я удалила",
                                                                    "я обновил",
                                                                    "я обновила",
                                                                    "я записал",
                                                                    "я записала",
                                                                    "я переименовал",
                                                                    "я переименовала",
                                                                    "я внёс",
                                                                    "я внес",
                                                                    "файл создан",
                                                                    "файл обновлён",
                                                                    "файл обновлен",
                                                                    "файл изменён",
                                                                    "файл изменен",
                                                                    "файл добавлен",
                                                                    "файл записан",
                                                                    "файл исправлен",
                                                                    "файл удалён",
                                                                    "файл удален",
                                                                    "создан файл",
                                                                    "созданы файлы",
                                                                    "изменения внесены",
                                                                    "изменения применены",
                                                                    "изменения сохранены",
                                                                    "правки внесены",
                                                                    "правки применены",
                                                                    "мои изменения"};

constexpr std::array<std::string_view, 26> kForbidToolPhrases = {
    "не вызывай инструмент",  "не используй инструмент", "не применяй инструмент",
    "без инструментов",       "инструменты не вызывай",  "инструменты не используй",
    "не запускай инструмент", "не запускай команд",      "без команд",
    "ничего не меняй",        "ничего не трогай",        "не трогай файлы",
    "файлы не трогай",        "не редактируй",           "не изменяй файл",
    "правки не делай",        "не делай правок",         "не пиши в файл",
    "только текст",           "только ответь словами",   "do not use tools",
    "don't use tools",        "without using tools",     "no tool calls",
    "don't change any files", "do not modify any files"};

constexpr std::array<std::string_view, 18> kReceiptRequestPhrases = {
    "фактический вывод", "реальный вывод", "точный вывод",    "дословн",         "приведи вывод",
    "покажи вывод",      "вывод команды",  "вывод команд",    "не пересказывай", "цитат",
    "полный вывод",      "сырой вывод",    "show the output", "actual output",   "real output",
    "paste the output",  "verbatim",       "exact output"};

// Compared with whole words, not substrings, so each inflected form that should count needs its
// own entry, as with "могла" and "могли".
constexpr std::array<std::string_view, 13> kHypotheticalWords = {
    "бы",    "мог",   "могу",   "могла",    "могли",    "можно",      "если",
    "стоит", "хотел", "хотела", "например", "попробую", "предположим"};

// Also whole words: "не" inside "кухне" is no negation. An entry must not be empty, or the search
// in ContainsWord would stop advancing.
constexpr std::array<std::string_view, 5> kNegationWords = {"не", "ни", "нет", "никогда", "ничего"};

// Bytes around a claim phrase searched for a negation word.
constexpr size_t kNegationWindow = 30;
// Echoed lines must be longer than this many characters.
constexpr size_t kMinEchoRunes = 11;

// `lower` must already be lower-cased, since the tables are and find() compares bytes exactly.
// Word boundaries are not checked.
template <size_t N>
bool ContainsAny(std::string_view lower, const std::array<std::string_view, N>& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return lower.find(p) != std::string_view::npos; });
}

// Whether an ASCII character is a letter, digit or "_".
bool WordByte(unsigned char c) {
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '_';
}

// Characters outside ASCII that are not letters or digits: punctuation,
// arrows and other symbols, quotation marks, emoji.
bool NonWordRune(char32_t r) {
  // A character missing from these ranges counts as part of a word in IsWordRune. That includes
  // U+FFFD, so a broken byte joins its neighbours instead of separating them.
  return (r >= 0x2000 && r <= 0x206F) || r == 0xAB || r == 0xBB || r == 0xA0 ||
         (r >= 0x2100 && r <= 0x2BFF) || (r >= 0x3000 && r <= 0x303F) || r == 0xFE0F ||
         (r >= 0x1F000 && r <= 0x1FAFF);
}

// Letters and digits of other scripts (Cyrillic above all) are word characters.
bool IsWordRune(char32_t r) {
  if (r < 0x80) return WordByte(static_cast<unsigned char>(r));
  return !NonWordRune(r);
}

// The rune beginning at `i` and its length (a bad byte reads as U+FFFD, one byte).
std::pair<char32_t, size_t> RuneAt(std::string_view s, size_t i) {
  // Needs i < s.size(). The scanning loops advance by the returned length, so it has to be at
  // least 1 for them to end.
  const base::DecodedRune d = base::DecodeRune(s.substr(i));
  return {d.rune, d.size};
}

// The rune that ends just before `end`.
char32_t RuneBefore(std::string_view s, size_t end) {
  // Needs end > 0, otherwise the subtraction wraps around; ContainsWord tests for position 0
  // first. The loop steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte: for "я",
  // stored as D1 8F, it moves from 8F to D1.
  size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return RuneAt(s, start).first;
}

// Whether `word` stands in `s` as a whole word; the edges of `s` are boundaries.
bool ContainsWord(std::string_view s, std::string_view word) {
  size_t from = 0;
  while (from <= s.size()) {
    const size_t at = s.find(word, from);
    if (at == std::string_view::npos) return false;
    const size_t end = at + word.size();
    const bool left_ok = at == 0 || !IsWordRune(RuneBefore(s, at));
    const bool right_ok = end >= s.size() || !IsWordRune(RuneAt(s, end).first);
    if (left_ok && right_ok) return true;
    // This occurrence was part of a longer word; a later one may still stand alone.
    from = end;
  }
  return false;
}

bool NegatedNear(std::string_view sentence, size_t start, size_t end) {
  // Subtracting without the test would wrap around for a phrase in the first 30 bytes. A Cyrillic
  // letter takes two bytes, so the window reaches about 15 letters to each side.
  const size_t lo = start > kNegationWindow ? start - kNegationWindow : 0;
  const size_t hi = std::min(sentence.size(), end + kNegationWindow);
  const std::string_view window = sentence.substr(lo, hi - lo);
  return std::any_of(kNegationWords.begin(), kNegationWords.end(),
                     [&](std::string_view w) { return ContainsWord(window, w); });
}

// Like ContainsAny, but an occurrence with a negation word nearby does not count. `lower` should
// be one sentence, because the negation window is limited by its ends.
template <size_t N>
bool ClaimMatches(std::string_view lower, const std::array<std::string_view, N>& phrases) {
  for (std::string_view p : phrases) {
    size_t from = 0;
    while (true) {
      const size_t at = lower.find(p, from);
      if (at == std::string_view::npos) break;
      if (!NegatedNear(lower, at, at + p.size())) return true;
      // A negated occurrence does not settle the matter: the same phrase further on in the
      // sentence can still be a claim. Phrases must not be empty, or this step would not advance.
      from = at + p.size();
    }
  }
  return false;
}

// Drops fenced blocks and quoted lines.
std::string StripClaimNoise(std::string_view text) {
  std::string out;
  bool fenced = false;
  size_t pos = 0;
  // With <=, a last line without a newline is handled like the others, and empty text gives one
  // empty line. Setting pos to nl + 1 then passes the end and stops the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    const std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.starts_with("```")) {
      // Opening and closing fence lines are both dropped, with a language tag or indented too. A
      // fence left open drops the rest of the text.
      fenced = !fenced;
    } else if (!fenced && !trimmed.starts_with(">")) {
      out += line;
      // The newline is kept as a sentence end, so that a claim and a negation on neighbouring
      // lines stay apart.
      out += '\n';
    }
    pos = nl + 1;
  }
  return out;
}

// Removes the text between pairs of backticks along with the marks. An unpaired backtick removes
// everything after it, across line ends. Going byte by byte is fine in UTF-8, where an ASCII byte
// cannot occur inside a longer character.
std::string StripInlineCode(std::string text) {
  if (text.find('`') == std::string::npos) return text;
  std::string out;
  bool inside = false;
  for (char c : text) {
    if (c == '`') {
      inside = !inside;
    } else if (!inside) {
      out += c;
    }
  }
  return out;
}

// Cuts the sentence into runs of word characters and looks each run up whole, so "бы" matches as a
// word but not inside "было".
bool Hypothetical(std::string_view lower) {
  size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && !IsWordRune(RuneAt(lower, i).first)) i += RuneAt(lower, i).second;
    const size_t start = i;
    while (i < lower.size() && IsWordRune(RuneAt(lower, i).first)) i += RuneAt(lower, i).second;
    // The run is empty when the text ends in punctuation or blanks; there is no word to look up
    // then.
    if (i > start) {
      const std::string_view word = lower.substr(start, i - start);
      if (std::find(kHypotheticalWords.begin(), kHypotheticalWords.end(), word) !=
          kHypotheticalWords.end()) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool RequestAsksForWork(std::string_view text) {
  // A blank request gives no reason to think the user wanted mere talk, so it is treated as work
  // before the tables are searched.
  if (base::TrimSpace(text).empty()) return true;
  const std::string lower = base::ToLowerText(text);
  return ContainsAny(lower, kWorkRequestPhrases) || ContainsAny(lower, kWorkTopicPhrases);
}

// Independent of RequestAsksForWork: a text such as "Исправь ошибку, но ничего не меняй в тестах"
// satisfies both, and the caller has to weigh them.
bool UserForbidsTools(std::string_view text) {
  return ContainsAny(base::ToLowerText(text), kForbidToolPhrases);
}

bool UserRequestsVerbatimOutput(std::string_view text) {
  return ContainsAny(base::ToLowerText(text), kReceiptRequestPhrases);
}

unsigned DetectDeliverableClaim(std::string_view answer) {
  // Fenced blocks go first, so the backticks of their fence lines cannot upset the pairing in
  // StripInlineCode. Removing inline code also removes the dots in a quoted `main.go`, which would
  // otherwise split the sentence.
  const std::string clean = StripInlineCode(StripClaimNoise(answer));
  unsigned kind = kClaimNone;
  size_t start = 0;
  // i runs up to size() itself, so that the end of the text closes a last sentence that has no end
  // mark.
  for (size_t i = 0; i <= clean.size(); ++i) {
    // A dot splits wherever it stands: "я создал файл main.go" becomes "я создал файл main" and
    // "go". Commas do not split, so a negation after a comma still belongs to the sentence.
    if (i < clean.size() && std::string_view("\n!.;?").find(clean[i]) == std::string_view::npos) {
      continue;
    }
    // Consecutive marks, as in "...", leave empty pieces, which are skipped.
    if (i > start) {
      const std::string lower = base::ToLowerText(std::string_view(clean).substr(start, i - start));
      if (!Hypothetical(lower)) {
        // The bits add up over the whole answer, and one sentence may set both.
        if (ClaimMatches(lower, kExecClaimPhrases)) kind |= kClaimExec;
        if (ClaimMatches(lower, kArtifactClaimPhrases)) kind |= kClaimArtifact;
      }
    }
    start = i + 1;
  }
  return kind;
}

// Applied to output lines and answer lines alike, so that a line quoted or put in a list by the
// model still equals the original. For "  >> * item text " the steps leave ">> * item text", then
// "* item text", then "item text".
std::string NormalizeEchoLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = base::TrimSpace(line);
  while (line.starts_with('>')) line.remove_prefix(1);
  line = base::TrimSpace(line);
  // One list mark is removed at most. The blank after it is required, so "-rw-r--r--" keeps its
  // first character.
  if (line.size() > 2 && (line.starts_with("- ") || line.starts_with("* "))) {
    line = base::TrimSpace(line.substr(2));
  }
  bool has_word = false;
  for (size_t i = 0; i < line.size() && !has_word;) {
    const auto [r, len] = RuneAt(line, i);
    // An underscore is a word character elsewhere but not here, so a rule such as "_____" counts
    // as a line without content.
    has_word = r != '_' && IsWordRune(r);
    i += len;
  }
  return has_word ? std::string(line) : std::string();
}

bool AnswerEchoesToolOutput(std::string_view answer, const std::vector<std::string>& outputs) {
  // Holds the distinct normalised output lines that are long enough to prove a quotation; a short
  // line such as "total 12" could turn up in an answer by chance.
  std::set<std::string, std::less<>> lines;
  auto each_line = [](std::string_view text, auto&& fn) {
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      fn(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
  };
  for (const std::string& out : outputs) {
    each_line(out, [&](std::string_view raw) {
      std::string n = NormalizeEchoLine(raw);
      if (base::CountRunes(n) > kMinEchoRunes) lines.insert(std::move(n));
    });
  }
  // With nothing distinctive to quote, a missing quotation cannot be held against the answer.
  if (lines.empty()) return true;
  bool echoed = false;
  each_line(answer, [&](std::string_view raw) {
    // each_line has no way to stop early, so the remaining lines are passed over once a match is
    // found.
    if (echoed) return;
    const std::string n = NormalizeEchoLine(raw);
    // The whole line must be equal: output embedded in a longer sentence does not count. One equal
    // line is enough.
    if (base::CountRunes(n) > kMinEchoRunes && lines.contains(n)) echoed = true;
  });
  return echoed;
}

std::vector<std::string> ExecToolOutputs(const std::vector<provider::Message>& messages,
                                         long long max_bytes) {
  // Zero and negative limits are caught before the cast, which would turn a negative number into a
  // huge one.
  const size_t limit = max_bytes <= 0 ? kMaxExecOutputBytes : static_cast<size_t>(max_bytes);
  std::vector<std::string> taken;
  size_t total = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "tool" || (it->name != "bash" && it->name != "powershell")) continue;
    // An empty result must not enter `taken`, or it would use up the exemption from the limit
    // meant for the newest real output.
    if (it->content.empty()) continue;
    // Stops instead of skipping, so the kept outputs are an unbroken run of the newest ones and a
    // small older output cannot slip in past a large one. Reaching the limit exactly is allowed.
    if (!taken.empty() && total + it->content.size() > limit) break;
    total += it->content.size();
    taken.push_back(it->content);
  }
  // Collected from the newest back, so the order is turned round to that of the conversation.
  std::reverse(taken.begin(), taken.end());
  return taken;
}

}  // namespace quorel::agent
