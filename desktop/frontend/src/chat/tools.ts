// How a tool call reads on a card: its label, its shown arguments, their values.
import { shortenMiddle } from "../md/escape";
import { shownName } from "../core/invisible";

interface ToolSpec {
  args: string[] | null;
  withArg: (p: string, a: Record<string, unknown>) => string;
  without: string;
}

const fixed = (label: string): ToolSpec["withArg"] => () => label;

export const TOOLS: Record<string, ToolSpec> = {
  read: { args: ["path", "offset", "limit"], withArg: (p) => "Читаю " + p, without: "Чтение файла" },
  write: { args: ["path"], withArg: (p) => "Записываю " + p, without: "Запись файла" },
  edit: { args: ["path"], withArg: (p) => "Правлю " + p, without: "Правка файла" },
  bash: { args: ["command", "timeout"], withArg: (p) => "Выполняю: " + p, without: "Команда" },
  powershell: { args: ["script", "timeout"], withArg: (p) => "PowerShell: " + p, without: "Команда PowerShell" },
  grep: { args: ["pattern", "path", "glob"], withArg: (p) => "Ищу «" + p + "»", without: "Поиск" },
  glob: { args: ["pattern", "path"], withArg: (p) => "Ищу файлы: " + p, without: "Поиск файлов" },
  web_search: { args: ["query"], withArg: (p) => "Ищу в вебе: " + p, without: "Поиск в вебе" },
  web_fetch: { args: ["url"], withArg: (p) => "Читаю " + p, without: "Чтение URL" },
  batch_fetch: {
    args: ["urls", "max_chars"],
    withArg: (_p, a) => (Array.isArray(a.urls) ? "Загружаю " + a.urls.length + " URL" : "Загрузка URL"),
    without: "Загрузка URL",
  },
  self_heal: { args: ["mode"], withArg: fixed("Самовосстановление"), without: "Самовосстановление" },
  self_diagnose: { args: ["scope"], withArg: fixed("Самодиагностика"), without: "Самодиагностика" },
  repo_map: { args: ["path", "depth"], withArg: (p) => "Карта кода: " + p, without: "Карта кода" },
  apply_diff: { args: ["path"], withArg: (p) => "Применяю diff к " + p, without: "Правка diff" },
  list_directory: { args: ["path"], withArg: (p) => "Список: " + p, without: "Список каталога" },
  move_file: { args: ["src", "dst"], withArg: (p) => "Перемещаю " + p, without: "Перемещение файла" },
  delete_file: { args: ["path"], withArg: (p) => "Удаляю " + p, without: "Удаление файла" },
  get_current_time: { args: [], withArg: fixed("Текущее время"), without: "Текущее время" },
  convert_time: { args: ["time", "to_tz"], withArg: (p) => "Конвертирую время: " + p, without: "Конвертация времени" },
  council: { args: ["task", "preset"], withArg: (p) => "Совет: " + p, without: "Совет" },
  memory: { args: ["action", "text", "query", "scope"], withArg: fixed("Память"), without: "Память" },
  todo: { args: ["action", "text", "id", "status"], withArg: (_p, a) => withAction("Задачи", a), without: "Задачи" },
  cron: { args: ["action", "prompt", "schedule", "id"], withArg: (_p, a) => withAction("Планировщик", a), without: "Планировщик" },
  team_chat: { args: null, withArg: (_p, a) => withAction("Командный чат", a), without: "Командный чат" },
  registry: { args: null, withArg: (_p, a) => withAction("Реестр контактов", a), without: "Реестр контактов" },
  tool_search: { args: null, withArg: fixed("Поиск инструментов"), without: "Поиск инструментов" },
  skill: { args: null, withArg: fixed("Навык"), without: "Навык" },
  ask_human: { args: null, withArg: fixed("Вопрос человеку"), without: "Вопрос человеку" },
};

// The actions of the tools that take one, as the card names them.
const ACTIONS: Record<string, string> = {
  add: "добавление", update: "изменение", list: "список", status: "состояние", remove: "удаление", run: "запуск",
  set: "запись", search: "поиск", stats: "сводка", verify: "проверка",
  list_rooms: "список комнат", get_room: "комната", get_messages: "сообщения", send_message: "отправка сообщения",
  create_room: "новая комната", invite: "приглашение", accept_invite: "вход по приглашению", set_presence: "статус присутствия",
  summarize_room: "сводка комнаты",
};

/** The label of a tool with an action: the action in words when it is a known one. */
function withAction(label: string, a: Record<string, unknown>): string {
  const action = typeof a.action === "string" ? ACTIONS[a.action.trim().toLowerCase()] : undefined;
  return action ? label + ": " + action : label;
}

/** What a tool outside the table is called on its card: its own name goes in the badge. */
export const OTHER_TOOL = "Инструмент";

const MAIN_KEYS = ["path", "pattern", "url", "command", "script", "query", "src", "task", "time"];

export function mainArg(args: Record<string, unknown>): string {
  for (const k of MAIN_KEYS) {
    const v = args[k];
    if (typeof v === "string" && v.trim()) return v;
  }
  return "";
}

/** The main value as the label shows it: cut to fit after it is folded as shown (blanks that fold take no room). */
function labelArg(p: string): string {
  const nl = p.indexOf("\n");
  if (nl >= 0) return shortenMiddle(shownName(p.slice(0, nl)), 57) + " …";
  return shortenMiddle(shownName(p), 60);
}

export function toolLabel(tool: string, args: Record<string, unknown>): string {
  const spec = TOOLS[tool];
  if (!spec) return OTHER_TOOL;
  const p = mainArg(args);
  if (spec.args === null || tool === "batch_fetch" || tool === "todo" || tool === "cron") return spec.withArg(p, args);
  return p ? spec.withArg(labelArg(p), args) : spec.without;
}

/** The full main value as a tooltip, when the label had to cut it. */
export function labelTooltip(args: Record<string, unknown>): string {
  for (const k of ["path", "url", "src", "pattern"]) {
    const v = args[k];
    if (typeof v === "string" && v.length > 48 && !v.includes("\n")) return v;
  }
  return "";
}

export function shownArgs(tool: string, args: Record<string, unknown>): Array<[string, unknown]> {
  const keys = TOOLS[tool]?.args;
  const entries = Object.entries(args);
  if (!keys) return entries;
  return entries.filter(([k]) => keys.includes(k));
}

export function formatArgValue(v: unknown): string {
  if (typeof v === "string") return v;
  if (Array.isArray(v)) {
    const item = (x: unknown) => {
      const s = typeof x === "string" ? x : JSON.stringify(x);
      return s.length > 26 ? s.slice(0, 23) + "…" : s;
    };
    return "[" + v.length + "] " + v.slice(0, 2).map(item).join(", ") + (v.length > 2 ? " …" : "");
  }
  if (v && typeof v === "object") return JSON.stringify(v);
  return String(v);
}

const ACTION_KEY: Record<string, string> = {
  read: "path", write: "path", edit: "path", apply_diff: "path", list_directory: "path", repo_map: "path", delete_file: "path",
  grep: "pattern", glob: "pattern", web_search: "query", web_fetch: "url", bash: "command", powershell: "script",
  move_file: "src", convert_time: "time",
};

/** Arguments of a streamed call, from the action text of its "tool_run" frame. */
export function argsFromAction(tool: string, action: string): Record<string, unknown> {
  const a = (action ?? "").trim();
  if (a.startsWith("{")) {
    try {
      const v = JSON.parse(a);
      if (v && typeof v === "object" && !Array.isArray(v)) return v;
    } catch {
      /* a plain description */
    }
  }
  return a ? { [ACTION_KEY[tool] ?? "command"]: a } : {};
}

export function parseArgs(text: unknown): Record<string, unknown> {
  if (text && typeof text === "object" && !Array.isArray(text)) return text as Record<string, unknown>;
  const s = typeof text === "string" ? text : "";
  if (!s.trim()) return {};
  try {
    const v = JSON.parse(s);
    if (v && typeof v === "object" && !Array.isArray(v)) return v;
  } catch {
    /* fall through */
  }
  return { raw: s };
}

/** A small difference of two texts for the permission preview. */
export function editDiff(oldText: string, newText: string): string {
  const norm = (t: string) => t.replace(/\r\n?/g, "\n").replace(/^\n+|\n+$/g, "").split("\n");
  const a = norm(oldText ?? "");
  const b = norm(newText ?? "");
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const del = a.slice(head, a.length - tail).map((l) => "- " + l);
  const add = b.slice(head, b.length - tail).map((l) => "+ " + l);
  return [...del, ...add].join("\n");
}

export const PERM_TEXT: Record<string, { text: string; icon: string }> = {
  read: { text: "Прочитать файл", icon: "doc" },
  write: { text: "Записать в файл", icon: "edit" },
  edit: { text: "Редактировать файл", icon: "edit" },
  apply_diff: { text: "Применить diff к файлу", icon: "edit" },
  bash: { text: "Выполнить команду", icon: "terminal" },
  grep: { text: "Поиск по файлам", icon: "search" },
  glob: { text: "Найти файлы по маске", icon: "search" },
  web_search: { text: "Поиск в интернете", icon: "search" },
  web_fetch: { text: "Загрузить URL", icon: "eye" },
};

export function permText(tool: string): { text: string; icon: string } {
  return PERM_TEXT[tool] ?? { text: "Вызов инструмента: " + tool, icon: "warn" };
}
