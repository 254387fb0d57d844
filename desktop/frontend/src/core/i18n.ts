// The page's language strings. Russian is the interface language; a key
// without a string shows itself.
import { plural } from "./plural";

const RU: Record<string, string> = {
  "product": "Quorel",
  "view.assistant": "Ассистент",
  "view.editor": "Редактор",
  "view.viewer": "Просмотр",
  "view.teamchat": "Командный чат",
  "sidebar.sessions": "Сессии",
  "sidebar.teamchat": "Комнаты",
  "panel.toggle": "Панель",
  "panel.active": "Активные",
  "panel.archive": "Архив",
  "panel.loading": "Загрузка…",
  "panel.empty": "Пока пусто",
  "panel.failed": "Не удалось загрузить список",
  "add.session": "Новая сессия",
  "add.room": "Новая комната",
  "add.join": "Войти по коду",
  "add.editor": "Открыть документ",
  "add.viewer": "Открыть файл",
  "header.rename": "Переименовать",
  "header.randomName": "Случайное имя",
  "header.newSession": "Новая сессия",
  "window.minimise": "Свернуть",
  "window.maximise": "Развернуть",
  "window.hide": "Скрыть в трей",
  "help.open": "Справка",
  "settings.open": "Настройки",
  "settings.title": "Настройки",
  "settings.tabs": "Вкладки",
  "settings.theme": "Тема",
  "settings.dark": "Тёмная",
  "settings.light": "Светлая",
  "keystrip.text": "API-ключ не настроен",
  "keystrip.button": "Настроить",
  "view.placeholder": "Этот раздел появится в следующих версиях.",
  "dialog.ok": "OK",
  "dialog.cancel": "Отмена",
  "composer.placeholder": "Напишите сообщение…  Enter — отправить, Shift+Enter — новая строка",
  "composer.placeholderShort": "Напишите сообщение…",
  "composer.placeholderBusy": "Ответ идёт. Enter — уточнить задачу на ходу",
  "composer.placeholderBusyShort": "Ответ идёт. Enter — уточнить",
  "composer.send": "Отправить",
  "composer.stop": "Остановить",
  "composer.queue": "Отправить после ответа",
  "chat.empty.title": "Чем помочь?",
  "tool.refused": "отклонено",
  "tool.refusedTip": "Отклонено: инструмент не запускался",
  "tool.refusedText": "Вызов отклонён: разрешения не было, инструмент не запускался.",
  "tool.failed": "ошибка",
  "tool.failedTip": "Завершилось с ошибкой",
  "chat.empty.text": "Опишите задачу — ассистент прочитает файлы рабочей папки, выполнит команды и покажет ход работы.",
  "wiki.title": "Справка",
  "ago.now": "только что",
};

// Counted texts: the forms for one, few and many ("1 минуту", "2 минуты",
// "5 минут"); "{n}" stands for the number.
const RU_COUNTED: Record<string, readonly [string, string, string]> = {
  "ago.seconds": ["{n} секунду назад", "{n} секунды назад", "{n} секунд назад"],
  "ago.minutes": ["{n} минуту назад", "{n} минуты назад", "{n} минут назад"],
  "ago.hours": ["{n} час назад", "{n} часа назад", "{n} часов назад"],
  "ago.days": ["{n} день назад", "{n} дня назад", "{n} дней назад"],
  "unread": ["{n} непрочитанное", "{n} непрочитанных", "{n} непрочитанных"],
  "history.earlier": ["Показать ещё {n} предыдущее сообщение", "Показать ещё {n} предыдущих сообщения", "Показать ещё {n} предыдущих сообщений"],
};

export function t(key: string, fallback?: string): string {
  return RU[key] ?? fallback ?? key;
}

/** A counted text in the form the number asks for; `shown` is the number as written. */
export function tn(key: string, n: number, shown: string = String(n)): string {
  const forms = RU_COUNTED[key];
  if (!forms) return key;
  return plural(n, forms).replace("{n}", shown);
}

// Texts the core writes in English (for the model, the log and the command
// line) and the page shows to the user: each pattern's Russian wording, with
// $1, $2 … for its captured parts.
const CORE_TEXTS: ReadonlyArray<readonly [RegExp, string]> = [
  [/^Tool (\S+) rejected by permission policy$/, "Вызов $1 отклонён: разрешения не было, инструмент не запускался."],
  [/^Daily budget exceeded \((\$[\d.]+) of (\$[\d.]+)\) — stopping\..*$/s,
    "Дневной бюджет исчерпан ($1 из $2) — ход остановлен. Поднять бюджет можно ключом daily_budget в config.json, переменной QUOREL_DAILY_BUDGET или флагом --daily-budget при запуске."],
  [/^Spending limit reached \((\$[\d.]+) of (\$[\d.]+)\) — stopping\..*$/s,
    "Общий предел расхода достигнут ($1 из $2) — ход остановлен. Поднять предел можно ключом spend_limit в config.json, переменной QUOREL_SPEND_LIMIT или флагом --spend-limit при запуске."],
  [/^Session token budget exceeded \((\d+) of (\d+) tokens\) — stopped\..*$/s,
    "Лимит токенов сессии исчерпан ($1 из $2) — ход остановлен. Поднять лимит можно ключом session_token_limit в config.json, переменной QUOREL_SESSION_TOKEN_LIMIT или флагом --session-token-limit при запуске."],
  [/^Session cost limit exceeded \((\$[\d.]+) of (\$[\d.]+)\) — stopped\..*$/s,
    "Лимит стоимости сессии исчерпан ($1 из $2) — ход остановлен. Поднять лимит можно ключом session_cost_limit в config.json, переменной QUOREL_SESSION_COST_LIMIT или флагом --session-cost-limit при запуске."],
  [/^Warning: session token budget ~(\d+)% used \((\d+) of (\d+) tokens\)\.?$/, "Израсходовано около $1 % лимита токенов сессии ($2 из $3)."],
  [/^Warning: session cost budget ~(\d+)% used \((\$[\d.]+) of (\$[\d.]+)\)\.?$/, "Израсходовано около $1 % лимита стоимости сессии ($2 из $3)."],
  [/^Warning: ~80% of the daily budget used \((\$[\d.]+) of (\$[\d.]+)\)\.?$/, "Израсходовано около 80 % дневного бюджета ($1 из $2)."],
  [/^unknown operation \S+$/, "в этой сборке такой возможности нет"],
  [/^module\.json cannot be read$/, "Не удалось прочитать module.json."],
  [/^module\.json is not readable JSON$/, "module.json не является корректным JSON."],
  [/^manifest id (.+) does not match the folder name (.+)$/, "Идентификатор $1 в module.json не совпадает с именем папки $2."],
  [/^unknown module kind (.+)$/, "Неизвестный вид модуля $1."],
  [/^module folder holds no page$/, "В папке модуля нет страницы (index.html)."],
];

/** The Russian wording of a text the core wrote in English; other texts unchanged. */
export function coreText(text: string): string {
  for (const [re, ru] of CORE_TEXTS) if (re.test(text)) return text.replace(re, ru);
  return text;
}
