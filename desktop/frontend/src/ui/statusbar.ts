// The status bar under the composer: provider, model and permission mode of
// the session, the model that actually answered, the session's spend and the
// daily budget.
import { call, currentEnv } from "../data/api";
import { onEvent } from "../data/bridge";
import { h, clear, storage } from "../core/dom";
import { state, onStateChange } from "../core/state";
import { toast } from "./dialogs";
import { MODE_KEY, storedForkParent, onSessionRead } from "./sessions";
import { recheckKey } from "./onboarding";
import { estimateTokens, gauge } from "./session-format";
import { providerLabel, showActual, usageView, budgetView, type BudgetAnswer } from "./status-format";

export const MODES: ReadonlyArray<[string, string]> = [
  ["auto", "Авто"],
  ["manual", "Вручную"],
  ["edit", "Правки"],
  ["plan", "План"],
  ["bypass", "Без вопросов"],
];
const MODE_IDS = new Set(MODES.map(([id]) => id));

/** The page's own default when the service names no model. */
export const BUILTIN_MODEL = "deepseek-chat";
const BUDGET_EVERY_MS = 30_000;

interface ModelsAnswer {
  models?: Array<{ id?: string; name?: string; vision?: boolean }>;
  default_model?: string;
  notice?: string;
  provider?: string;
}

interface StoredSession {
  id?: string;
  parent_id?: string;
  messages?: Array<{ content?: unknown; usage?: { output_tokens?: number } }>;
  model?: string;
  mode?: string;
  model_actual?: string;
  provider_actual?: string;
}

export interface StatusBar {
  el: HTMLElement;
  refreshMenus(): Promise<void>;
  /** Vision flag of a model id, for attachments. */
  visionOf(id: string): boolean;
  /** Vision flag of the shown session's model: unknown (null) when the list lacks it. */
  currentVision(): boolean | null;
}

function providerList(r: unknown): { active: string; names: string[] } {
  const o = r && typeof r === "object" && !Array.isArray(r) ? (r as { active?: unknown; providers?: unknown }) : {};
  const arr = Array.isArray(r) ? r : Array.isArray(o.providers) ? o.providers : [];
  const names = arr.map((p) => (typeof p === "string" ? p : String((p as { name?: unknown })?.name ?? ""))).filter(Boolean);
  return { active: typeof o.active === "string" ? o.active : "", names };
}

export function buildStatusBar(inputArea: HTMLElement): StatusBar {
  const provider = h("select", { class: "sb-select sb-provider", "aria-label": "Провайдер" }) as HTMLSelectElement;
  const model = h("select", { class: "sb-select sb-model", "aria-label": "Модель" }) as HTMLSelectElement;
  const mode = h("select", { class: "sb-select sb-mode", "aria-label": "Режим разрешений" }) as HTMLSelectElement;
  for (const [id, label] of MODES) mode.append(h("option", { value: id, text: label }));
  const actual = h("span", { class: "sb-actual", hidden: true });
  const usage = h("span", { class: "sb-usage", hidden: true });
  const budgetFill = h("span", { class: "sb-budget-fill" });
  const budgetText = h("span", { class: "sb-budget-text" });
  const budget = h("span", { class: "sb-budget", hidden: true }, h("span", { class: "sb-budget-bar" }, budgetFill), budgetText);
  const gaugeFill = h("span", { class: "sb-gauge-fill" });
  const gaugeEl = h("span", { class: "sb-gauge", title: "Заполнение контекста" }, h("span", { class: "sb-gauge-bar" }, gaugeFill), h("span", { class: "sb-gauge-text" }));
  const el = h("div", { class: "statusbar", role: "group", "aria-label": "Строка состояния" }, provider, model, mode, actual, h("span", { class: "grow" }), gaugeEl, usage, budget);
  inputArea.append(el);
  const strips = document.querySelector<HTMLElement>(".strips");
  const forkBanner = h("div", { class: "strip fork-banner", hidden: true });
  const compactBanner = h("div", { class: "strip warn compact-banner", hidden: true }, h("span", { text: "Контекст сессии почти заполнен: ранние сообщения сжимаются." }));
  strips?.append(forkBanner, compactBanner);

  const vision = new Map<string, boolean>();
  let activeProvider = "";
  let defaultModel = "";
  let requested = "";
  let session: StoredSession = {};
  let shownSid = "";
  const stats = { tokens: 0, cost: 0, tokenLimit: 0, costLimit: 0 };

  function setMode(m: string): void {
    const v = MODE_IDS.has(m) ? m : "auto";
    mode.value = v;
    inputArea.dataset.mode = v;
  }

  function drawActual(): void {
    const am = session.model_actual ?? "";
    const ap = session.provider_actual ?? "";
    if (!showActual(requested, am, ap, activeProvider)) {
      actual.hidden = true;
      return;
    }
    const hints: string[] = [];
    if (requested.startsWith("auto:")) hints.push("модель выбрал агрегатор");
    if (ap) hints.push("ответил " + providerLabel(ap));
    actual.textContent = "→ " + (am || (requested.startsWith("auto:") ? "автовыбор" : providerLabel(ap)));
    actual.title = hints.join("; ");
    actual.hidden = false;
  }

  function drawUsage(): void {
    const v = usageView(stats);
    usage.hidden = !v;
    usage.textContent = v?.text ?? "";
    usage.className = "sb-usage" + (v?.level ? " " + v.level : "");
  }

  function showModel(id: string): void {
    requested = id;
    if (![...model.options].some((o) => o.value === id) && id) model.append(h("option", { value: id, text: id }));
    model.value = id;
    drawActual();
  }

  async function refreshProviders(): Promise<void> {
    let r: unknown;
    try {
      r = await call("providers.list");
    } catch {
      return;
    }
    const { active, names } = providerList(r);
    activeProvider = active || names[0] || "";
    clear(provider);
    for (const n of names) provider.append(h("option", { value: n, text: providerLabel(n) }));
    provider.value = activeProvider;
  }

  async function refreshModels(): Promise<void> {
    let r: ModelsAnswer;
    try {
      r = (await call<ModelsAnswer>("models.list")) ?? {};
    } catch {
      return;
    }
    vision.clear();
    defaultModel = r.default_model ?? "";
    if (r.provider) activeProvider = r.provider;
    clear(model);
    const models = Array.isArray(r.models) ? r.models.filter((m) => m && m.id) : [];
    for (const m of models) vision.set(String(m.id), !!m.vision);
    if (r.notice) {
      model.append(h("option", { value: defaultModel || "", text: r.notice, disabled: true }));
      model.title = r.notice;
      requested = defaultModel;
      model.value = defaultModel;
      if (!defaultModel) model.options[0].textContent = "—";
      drawActual();
      return;
    }
    model.title = "";
    for (const m of models) model.append(h("option", { value: String(m.id), text: (m.name || String(m.id)) + (m.id === defaultModel ? " (по умолчанию)" : "") }));
    showModel(session.model || defaultModel || String(models[0]?.id ?? "") || BUILTIN_MODEL);
  }

  async function refreshMenus(): Promise<void> {
    await refreshProviders();
    await refreshModels();
  }

  provider.addEventListener("change", async () => {
    const name = provider.value;
    try {
      await call("config.update", { provider: name });
    } catch (e) {
      toast((e as Error).message || "Не удалось переключить провайдера.", "error");
    }
    // The new provider may have no key: the key notice follows.
    void recheckKey();
    await refreshMenus();
  });

  model.addEventListener("change", () => {
    const id = model.value;
    session.model = id;
    session.model_actual = "";
    session.provider_actual = "";
    showModel(id);
    if (state.sessionId) void call("sessions.update", state.sessionId, { model: id }).catch(() => {});
  });

  mode.addEventListener("change", () => {
    setMode(mode.value);
    storage.set(MODE_KEY, mode.value);
    session.mode = mode.value;
    if (state.sessionId) void call("sessions.update", state.sessionId, { mode: mode.value }).catch(() => {});
  });

  /** A session record the page read: its model, mode, the model that answered, its size. */
  function applySession(s: StoredSession): void {
    if (s.id !== shownSid) {
      shownSid = s.id ?? "";
      Object.assign(stats, { tokens: 0, cost: 0, tokenLimit: 0, costLimit: 0 });
      drawUsage();
    }
    session = s;
    drawContext(s);
    setMode(s.mode || "auto");
    showModel(s.model || defaultModel || BUILTIN_MODEL);
  }
  onSessionRead((s) => {
    if (s.id && s.id === state.sessionId) applySession(s as StoredSession);
  });

  onStateChange(() => {
    if (state.sessionId === shownSid) return;
    shownSid = state.sessionId;
    Object.assign(stats, { tokens: 0, cost: 0, tokenLimit: 0, costLimit: 0 });
    drawUsage();
    session = {};
    drawContext({});
  });

  if (currentEnv() === "desktop")
    onEvent("chat", (d) => {
      const f = d as { type?: string; session_id?: string; usage?: { total_tokens?: number }; cost?: { total_cost?: number }; limits?: { token_limit?: number; cost_limit?: number } };
      if (!f || f.session_id !== state.sessionId || !state.sessionId) return;
      if (f.type === "session_stats") {
        stats.tokens = Number(f.usage?.total_tokens ?? 0) || 0;
        stats.cost = Number(f.cost?.total_cost ?? 0) || 0;
        stats.tokenLimit = Number(f.limits?.token_limit ?? 0) || 0;
        stats.costLimit = Number(f.limits?.cost_limit ?? 0) || 0;
        drawUsage();
      }
    }).ready.catch(() => {});

  function drawContext(s: StoredSession): void {
    const g = gauge(estimateTokens(Array.isArray(s.messages) ? s.messages : []));
    gaugeFill.style.width = g.pct.toFixed(1) + "%";
    gaugeEl.className = "sb-gauge" + (g.level ? " " + g.level : "");
    gaugeEl.querySelector(".sb-gauge-text")!.textContent = Math.round(g.pct) + "%";
    compactBanner.hidden = !g.compacting;
    const parentName = storedForkParent(s.id ?? "");
    forkBanner.hidden = !s.parent_id && !parentName;
    forkBanner.textContent = parentName ? `Ответвление от сессии «${parentName}»` : "Ответвление от другой сессии";
  }

  async function refreshBudget(): Promise<void> {
    let b: BudgetAnswer;
    try {
      b = await call<BudgetAnswer>("budget.get");
    } catch {
      return;
    }
    if (!b || typeof b !== "object") return;
    const v = budgetView(b, stats.tokens);
    budget.hidden = v.hidden;
    if (v.hidden) return;
    budgetText.textContent = v.text;
    budgetFill.style.width = v.fill + "%";
    budget.className = "sb-budget" + (v.level ? " " + v.level : "");
    budget.title = v.tooltip;
  }

  setMode(storage.get(MODE_KEY) || "auto");
  // Until a session is read the gauge shows an empty context, not a full bar.
  drawContext(session);
  void refreshMenus();
  void refreshBudget();
  setInterval(() => void refreshBudget(), BUDGET_EVERY_MS);

  return {
    el,
    refreshMenus,
    visionOf: (id) => vision.get(id) ?? false,
    currentVision: () => {
      const id = model.value;
      return id && vision.has(id) ? vision.get(id)! : null;
    },
  };
}
