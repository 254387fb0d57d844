// Pure helpers of the status bar: provider labels, model identity, the spend
// and budget figures, and the human wording of a turn's error.
import { coreText } from "../core/i18n";
import { counted, type Forms } from "../core/plural";

const PROVIDER_LABELS: Record<string, string> = {
  deepseek: "DeepSeek",
  openai: "OpenAI",
  anthropic: "Claude (Anthropic)",
  qwen: "Qwen",
  ollama: "Ollama (local)",
  bazaarlink: "BazaarLink",
};

export function providerLabel(name: string): string {
  const k = name.toLowerCase();
  return PROVIDER_LABELS[k] ?? (name ? name[0].toUpperCase() + name.slice(1) : "—");
}

const squash = (s: string) => s.toLowerCase().replace(/[^\p{L}\p{N}]/gu, "");

/** Two model names are the same when one squashed name begins with the other. */
export function sameModel(a: string, b: string): boolean {
  const x = squash(a);
  const y = squash(b);
  return x === y || (!!x && !!y && (x.startsWith(y) || y.startsWith(x)));
}

/** Whether the line naming the model that actually answered is shown. */
export function showActual(requested: string, actualModel: string, actualProvider: string, activeProvider: string): boolean {
  if (requested.startsWith("auto:")) return true;
  if (actualModel && !sameModel(actualModel, requested)) return true;
  return !!actualProvider && !!activeProvider && actualProvider.toLowerCase() !== activeProvider.toLowerCase();
}

/** A cost in dollars: four decimals under one cent, else two. */
export function formatCost(c: number): string {
  if (!c || !Number.isFinite(c)) return "$0.00";
  return "$" + (Math.abs(c) < 0.01 ? c.toFixed(4) : c.toFixed(2));
}

/** A count grouped in the Russian manner: "12 345". */
export function groupRu(n: number): string {
  return Math.round(n).toLocaleString("ru-RU").replace(/\u00a0|\u202f/g, " ");
}

const TOKENS: Forms = ["токен", "токена", "токенов"];
/** After "из": "из 21 токена", "из 22 токенов". */
const TOKENS_OF: Forms = ["токена", "токенов", "токенов"];

export interface Usage {
  tokens: number;
  cost: number;
  tokenLimit: number;
  costLimit: number;
}

/** The session's spend beside the model, or null while there is none. */
export function usageView(u: Usage): { text: string; level: "" | "near" | "over" } | null {
  if (!(u.tokens > 0) && !(u.cost > 0)) return null;
  const tokens = groupRu(u.tokens);
  const cost = formatCost(u.cost);
  let text: string;
  if (!(u.tokenLimit > 0) && !(u.costLimit > 0)) text = `${counted(u.tokens, TOKENS, tokens)} · ${cost}`;
  else {
    const a = u.tokenLimit > 0 ? `${tokens} из ${counted(u.tokenLimit, TOKENS_OF, groupRu(u.tokenLimit))}` : counted(u.tokens, TOKENS, tokens);
    const b = u.costLimit > 0 ? `${cost} из $${money(u.costLimit)}` : cost;
    text = `${a} · ${b}`;
  }
  const frac = Math.max(u.tokenLimit > 0 ? u.tokens / u.tokenLimit : 0, u.costLimit > 0 ? u.cost / u.costLimit : 0);
  return { text, level: frac >= 1 ? "over" : frac >= 0.8 ? "near" : "" };
}

export interface BudgetAnswer {
  enabled?: boolean;
  spent?: number;
  limit?: number;
  pct?: number;
  over?: boolean;
  spend_cap?: { enabled?: boolean; spent?: number; limit?: number; over?: boolean };
}

export interface BudgetView {
  hidden: boolean;
  text: string;
  fill: number;
  level: "" | "warn" | "danger";
  tooltip: string;
}

/** Dollars with two decimals, or under a cent as many as show two significant digits. */
export function money(v: unknown): string {
  const n = Number(v) || 0;
  const a = Math.abs(n);
  const decimals = a > 0 && a < 0.01 ? Math.min(12, 1 - Math.floor(Math.log10(a))) : 2;
  return n.toFixed(decimals);
}

/** The budget bar from the service's answer and the session's token count. */
export function budgetView(b: BudgetAnswer, sessionTokens: number): BudgetView {
  if (!b?.enabled) return { hidden: true, text: "", fill: 0, level: "", tooltip: "" };
  const spent = Number(b.spent) || 0;
  const limit = Number(b.limit) || 0;
  const pct = Number(b.pct) || 0;
  const over = !!b.over;
  const lines = [over ? "Бюджет превышен!" : `Осталось $${money(Math.max(0, limit - spent))}`];
  if (b.spend_cap?.enabled) {
    lines.push(`кумулятивно $${money(b.spend_cap.spent)} / $${money(b.spend_cap.limit)}`);
    if (b.spend_cap.over) lines.push("потолок превышен!");
  }
  if (!over && pct >= 80) lines.push("близко к дневному потолку");
  if (sessionTokens > 0) lines.push("сессия " + counted(sessionTokens, TOKENS, groupRu(sessionTokens)));
  return {
    hidden: false,
    text: `$${money(spent)} / $${money(limit)}`,
    fill: Math.max(0, Math.min(100, pct)),
    level: over ? "danger" : pct >= 80 ? "warn" : "",
    tooltip: lines.join("\n"),
  };
}

export interface TurnError {
  status?: number;
  code?: string;
  error?: string;
}

export type ErrorClass = "key" | "cut" | "limit" | "rate" | "auth" | "unreachable" | "network" | "server" | "generic";

const KEY_MISSING = /(api[ -_]?key|api-ключ|ключ api|ключ)[^.]*?(missing|not set|required|invalid|не задан|не указан|не настроен|отсутств|требуется|обязател|неверн|недействител)|(missing|no|invalid)\s+api[ -_]?key|нет api-ключа/i;

/** The class of a turn's error, by status, code and words. */
export function classifyError(e: TurnError): ErrorClass {
  const text = String(e.error ?? "");
  const status = Number(e.status ?? 0);
  if (status === 401 && !text) return "key";
  if (e.code === "no_api_key" || KEY_MISSING.test(text) || (status === 401 && /key|ключ/i.test(text))) return "key";
  if (e.code === "stream_cut") return "cut";
  if (/^\s*(session|daily)\s+(budget|spending|cost|token)|^\s*(spending limit|budget)|^\s*(лимит|бюджет)\s+(сессии|на день|дневн)|^\s*дневной (лимит|бюджет)/i.test(text)) return "limit";
  if (status === 429 || /rate.?limit|too many requests|quota|balance|budget|insufficient|лимит|квот|баланс|бюджет|слишком много запросов/i.test(text)) return "rate";
  if (status === 401 || status === 403 || /unauthori[sz]ed|forbidden|authenticat|permission denied|авториз|доступ запрещ/i.test(text)) return "auth";
  if (/connection refused|failed to connect|could(?:n't| not) connect|could(?:n't| not) resolve|econnrefused|соединение отклонено/i.test(text)) return "unreachable";
  if (/fetch failed|refused|reset|timeout|timed out|offline|network|connection|socket|молчит|нет связи|сет[ьи]|соединени|таймаут/i.test(text)) return "network";
  if (status >= 500 || /server error|internal error|bad gateway|service unavailable|overloaded|ошибка сервера/i.test(text)) return "server";
  return "generic";
}

const HUMAN: Record<ErrorClass, string> = {
  key: "Не настроен API-ключ: ассистенту нечем отвечать. Добавьте ключ в настройках.",
  cut: "Ответ оборвался: связь с моделью прервалась посреди ответа.",
  limit: "Ход остановлен вашим собственным лимитом расходов до того, как что-либо было потрачено.",
  rate: "Провайдер ограничил запросы (лимит, квота или баланс). Подождите или проверьте счёт.",
  auth: "Провайдер отклонил ключ: проверьте API-ключ и права доступа.",
  unreachable: "Служба модели недоступна: по её адресу никто не отвечает. Проверьте, что служба запущена, и адрес API в настройках (Настройки → Провайдер и ключ).",
  network: "Нет связи с провайдером модели. Проверьте сеть и повторите.",
  server: "Сервер провайдера ответил ошибкой. Повторите чуть позже.",
  generic: "Не удалось получить ответ модели.",
};

/**
 * The human text of a turn's error and the technical line shown below it
 * ("" when there is nothing more to say). A limit the user set is named in
 * its own words, with where to raise it.
 */
export function wordError(e: TurnError): { kind: ErrorClass; text: string; detail: string } {
  const kind = classifyError(e);
  const raw = String(e.error ?? "").replace(/\s+/g, " ").trim();
  const said = coreText(raw);
  if (kind === "limit" && said !== raw) return { kind, text: said, detail: "" };
  const detail = kind !== "key" && raw && raw.toLowerCase() !== "unknown" ? said : "";
  return { kind, text: HUMAN[kind], detail };
}
