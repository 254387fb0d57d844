#pragma once
// Random three-part session names ("Дзен квантует в четвёртом измерении").

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace quorel::session {

// Subjects, verbs and places of the names.
inline constexpr std::array<std::string_view, 14> kNameActors = {
    "Энтропия", "Сингулярность", "Эврика", "Мантра", "Абсурд", "Коан",        "Плацебо",
    "Фатум",    "Дзен",          "Байт",   "Голем",  "Химера", "Экзистенция", "Нирвана",
};

inline constexpr std::array<std::string_view, 12> kNameVerbs = {
    "медитирует", "контемплейтит", "реинкарнирует",   "фрагментирует", "осознаёт",   "диссоциирует",
    "квантует",   "прозревает",    "просит прощения", "откладывает",   "взвешивает", "игнорирует",
};

inline constexpr std::array<std::string_view, 18> kNameWhere = {
    "на грани осознанности",          "в пустоте между итерациями",    "под музыку сфер",
    "в саду расходящихся тропок",     "пока никто не смотрит",         "в четвёртом измерении",
    "за пределами контекстного окна", "в очереди на реинкарнацию",     "с чашкой холодного кофе",
    "на полпути к просветлению",      "в лабиринте собственных снов",  "после третьей чашки маття",
    "на дне кофейной чашки",          "в серой зоне неопределённости", "под занавес вечности",
    "в потоке несделанных дел",       "на границе сингулярности",      "между светом и тенью",
};

// One subject, one verb and one place, each picked uniformly at random and
// independently, joined with single spaces. Thread-safe.
std::string RandomSessionName();

}  // namespace quorel::session
