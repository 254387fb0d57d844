// The onboarding card: how the assistant gets a model, then the hand-over to
// the main window.
import { call, callOp, currentEnv } from "../data/api";
import { onEvent } from "../data/bridge";
import { h, clear, storage } from "../core/dom";
import { icon } from "../core/icons";
import { state } from "../core/state";

export const ONBOARDED_KEY = "quorel-onboarded";

type Preset = "deepseek" | "openai" | "anthropic" | "bazaarlink";

const PRESETS: Record<Preset, { label: string; base?: string; model?: string; link: string; note?: string }> = {
  deepseek: { label: "DeepSeek", link: "https://platform.deepseek.com/api_keys" },
  openai: { label: "OpenAI", base: "https://api.openai.com/v1", model: "gpt-4o-mini", link: "https://platform.openai.com/api-keys" },
  anthropic: { label: "Anthropic", base: "https://api.anthropic.com", model: "claude-sonnet-5", link: "https://console.anthropic.com/settings/keys" },
  bazaarlink: {
    label: "Бесплатный шлюз",
    link: "",
    note: "Запросы пойдут через сторонний шлюз BazaarLink: не отправляйте через него конфиденциальные данные.",
  },
};

interface Hooks {
  /** Shows or hides the key notice strip of the main window. */
  keyStrip(show: boolean): void;
  /** Refreshes the provider and model lists of the main page. */
  refreshProviders(): void;
}

let hooks: Hooks = { keyStrip: () => {}, refreshProviders: () => {} };
let root: HTMLElement | null = null;
let busy = false;
let preset: Preset = "deepseek";
const typed = { base: false, model: false };

const isWelcome = () => state.windowKind === "welcome";
const inDesktopWelcome = () => isWelcome() && currentEnv() === "desktop";

function previewRequested(): boolean {
  return new URLSearchParams(location.search).get("preview") === "welcome";
}

function enterMain(): void {
  if (inDesktopWelcome()) call("shell.enterMain").catch((e) => setStatus("Не удалось открыть главное окно: " + e.message, true));
}

function setStatus(text: string, error = false): void {
  const s = root?.querySelector<HTMLElement>(".ob-status");
  if (!s) return;
  s.textContent = text;
  s.classList.toggle("error", error);
}

function needKeyNotice(): boolean {
  return state.keyConfigured === false && !state.localModel;
}

function providerNames(list: unknown): string[] {
  const arr = Array.isArray(list) ? list : list && typeof list === "object" && Array.isArray((list as { providers?: unknown[] }).providers) ? (list as { providers: unknown[] }).providers : [];
  return arr.map((p) => (typeof p === "string" ? p : p && typeof p === "object" ? String((p as { name?: unknown }).name ?? (p as { id?: unknown }).id ?? "") : "")).filter(Boolean);
}

const hasOllama = (names: string[]) => names.some((n) => n.toLowerCase().includes("ollama"));

function done(): void {
  storage.set(ONBOARDED_KEY, "1");
  hide();
  enterMain();
}

function hide(): void {
  if (!root) return;
  root.classList.add("leaving");
  const r = root;
  root = null;
  setTimeout(() => r.remove(), 180);
  hooks.keyStrip(needKeyNotice());
}

function closeCard(): void {
  if (inDesktopWelcome()) {
    callOp("Quit").catch(() => window.close());
    return;
  }
  hide();
}

/** What an empty key field is answered with. */
const ASK_KEY = "Введите ключ.";

async function saveKey(form: HTMLElement): Promise<void> {
  if (busy) return;
  const key = (form.querySelector<HTMLInputElement>("[name=key]")?.value ?? "").trim();
  const msg = form.querySelector<HTMLElement>(".ob-form-msg")!;
  if (!key) {
    msg.textContent = ASK_KEY;
    return;
  }
  msg.textContent = "";
  const base = (form.querySelector<HTMLInputElement>("[name=base]")?.value ?? "").trim();
  const model = (form.querySelector<HTMLInputElement>("[name=model]")?.value ?? "").trim();
  const body: Record<string, string> = {};
  if (preset === "deepseek") body.deepseek_api_key = key;
  else if (preset === "bazaarlink") body.bazaarlink_api_key = key;
  else {
    body[preset + "_api_key"] = key;
    if (base) body[preset + "_base_url"] = base;
    if (model) body[preset + "_model"] = model;
  }
  busy = true;
  setStatus("Сохраняю…");
  try {
    await call("config.update", body);
    state.keyConfigured = true;
    const k = form.querySelector<HTMLInputElement>("[name=key]");
    if (k) k.value = "";
    setStatus("");
    done();
    hooks.keyStrip(false);
    hooks.refreshProviders();
  } catch (e) {
    setStatus("Не удалось сохранить ключ: " + (e as Error).message, true);
  } finally {
    busy = false;
  }
}

async function switchLocal(guideOpen: boolean): Promise<void> {
  if (busy) return;
  busy = true;
  setStatus("Ищу локальную модель…");
  try {
    let names: string[];
    try {
      names = providerNames(await call("providers.list"));
    } catch (e) {
      setStatus("Не удалось получить список провайдеров: " + (e as Error).message, true);
      return;
    }
    if (!hasOllama(names)) {
      showPanel("local");
      setStatus(guideOpen ? "Локальная модель всё ещё не видна. Запустите Ollama и проверьте снова." : "");
      return;
    }
    try {
      await call("config.update", { provider: "ollama" });
    } catch (e) {
      setStatus("Не удалось переключиться на локальную модель: " + (e as Error).message, true);
      return;
    }
    state.localModel = true;
    setStatus("");
    done();
    hooks.keyStrip(false);
    hooks.refreshProviders();
  } finally {
    busy = false;
  }
}

function skip(): void {
  storage.set(ONBOARDED_KEY, "1");
  hide();
  enterMain();
  hooks.keyStrip(needKeyNotice());
}

function showPanel(which: "paths" | "key" | "local"): void {
  if (!root) return;
  for (const p of root.querySelectorAll<HTMLElement>(".ob-panel")) p.hidden = p.dataset.panel !== which;
  if (which === "key") setTimeout(() => root?.querySelector<HTMLInputElement>("[name=key]")?.focus(), 30);
}

function drawPresetFields(form: HTMLElement): void {
  const p = PRESETS[preset];
  for (const b of form.querySelectorAll<HTMLElement>(".seg button")) b.classList.toggle("active", b.dataset.preset === preset);
  const extra = form.querySelector<HTMLElement>(".ob-extra")!;
  extra.hidden = !p.base;
  const base = form.querySelector<HTMLInputElement>("[name=base]")!;
  const model = form.querySelector<HTMLInputElement>("[name=model]")!;
  if (p.base) {
    if (!typed.base) base.value = p.base;
    if (!typed.model) model.value = p.model ?? "";
  }
  const note = form.querySelector<HTMLElement>(".ob-note")!;
  note.hidden = !p.note;
  note.textContent = p.note ?? "";
  const link = form.querySelector<HTMLAnchorElement>(".ob-link")!;
  link.hidden = !p.link;
  if (p.link) link.href = p.link;
}

function build(atKeyForm: boolean): HTMLElement {
  const form = h(
    "form",
    { class: "ob-panel ob-form", "data-panel": "key", hidden: true, novalidate: true },
    h("div", { class: "seg", role: "tablist" }),
    h("label", { class: "lbl" }, "API-ключ", h("input", { class: "field", name: "key", type: "password", autocomplete: "off", spellcheck: "false", placeholder: "sk-…" })),
    h(
      "div",
      { class: "ob-extra" },
      h("label", { class: "lbl" }, "Адрес API", h("input", { class: "field", name: "base", type: "text", spellcheck: "false" })),
      h("label", { class: "lbl" }, "Модель", h("input", { class: "field", name: "model", type: "text", spellcheck: "false" })),
    ),
    h("p", { class: "ob-note", hidden: true }),
    h("div", { class: "ob-form-msg", role: "alert" }),
    h(
      "div",
      { class: "ob-row" },
      h("a", { class: "ob-link", target: "_blank", rel: "noopener noreferrer", text: "Где взять ключ?" }),
      h("span", { class: "grow" }),
      h("button", { class: "btn ghost", type: "button", text: "Назад", onclick: () => showPanel("paths") }),
      h("button", { class: "btn primary", type: "submit", text: "Сохранить и начать" }),
    ),
  );
  // The request for a key goes as soon as one is typed, not at the next press.
  const keyField = form.querySelector<HTMLInputElement>("[name=key]")!;
  const formMsg = form.querySelector<HTMLElement>(".ob-form-msg")!;
  keyField.addEventListener("input", () => {
    if (keyField.value.trim() && formMsg.textContent === ASK_KEY) formMsg.textContent = "";
  });
  const seg = form.querySelector<HTMLElement>(".seg")!;
  for (const k of Object.keys(PRESETS) as Preset[]) {
    seg.append(
      h("button", {
        type: "button",
        "data-preset": k,
        text: PRESETS[k].label,
        onclick: () => {
          preset = k;
          drawPresetFields(form);
        },
      }),
    );
  }
  form.querySelector("[name=base]")!.addEventListener("input", () => (typed.base = true));
  form.querySelector("[name=model]")!.addEventListener("input", () => (typed.model = true));
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    void saveKey(form);
  });
  drawPresetFields(form);

  const path = (ic: string, title: string, text: string, onclick: () => void) =>
    h("button", { class: "ob-path", type: "button", onclick }, icon(ic, "ic big"), h("span", { class: "ob-path-text" }, h("strong", { text: title }), h("span", { text })), icon("chevron"));

  const card = h(
    "div",
    { class: "ob-card", role: "dialog", "aria-modal": "true", "aria-labelledby": "ob-title" },
    h("button", { class: "icon-btn ob-close", type: "button", title: "Закрыть", "aria-label": "Закрыть", onclick: closeCard }, icon("close")),
    h("div", { class: "ob-brand" }, h("div", { class: "ob-mark" }, icon("spark", "ic big")), h("div", null, h("h1", { id: "ob-title", text: "Добро пожаловать в Quorel" }), h("p", { class: "muted", text: "Ассистент, который работает с файлами вашей рабочей папки. Подключите модель — и начнём." }))),
    h("div", { class: "ob-need", hidden: true }, icon("warn"), h("span", { text: "Нужен API-ключ: без него ассистент не сможет отвечать." })),
    h(
      "div",
      { class: "ob-panel", "data-panel": "paths" },
      path("key", "Свой API-ключ", "DeepSeek, OpenAI, Anthropic или бесплатный шлюз", () => showPanel("key")),
      path("cpu", "Локальная модель", "Ollama на этом компьютере: данные не покидают его", () => void switchLocal(false)),
    ),
    form,
    h(
      "div",
      { class: "ob-panel ob-guide", "data-panel": "local", hidden: true },
      h("h3", { text: "Локальная модель не найдена" }),
      h("ol", null, h("li", { text: "Установите Ollama с сайта ollama.com." }), h("li", null, "Скачайте модель, например: ", h("code", { text: "ollama pull qwen2.5" })), h("li", { text: "Запустите Ollama и нажмите «Проверить»." })),
      h("div", { class: "ob-row" }, h("button", { class: "btn ghost", type: "button", text: "Назад", onclick: () => showPanel("paths") }), h("span", { class: "grow" }), h("button", { class: "btn primary", type: "button", text: "Проверить", onclick: () => void switchLocal(true) })),
    ),
    h("div", { class: "ob-status", role: "status" }),
    h("div", { class: "ob-foot" }, h("span", { class: "muted small", text: "Настройки можно изменить позже." }), h("button", { class: "btn link", type: "button", text: "Пропустить", onclick: skip })),
  );
  const wrap = h("div", { class: "ob-back" + (state.fx === "full" ? " intro" : "") }, card);
  wrap.addEventListener("mousedown", (e) => {
    if (e.target === wrap && !inDesktopWelcome()) hide();
  });
  if (atKeyForm) setTimeout(() => showPanel("key"), 0);
  return wrap;
}

function onKey(e: KeyboardEvent): void {
  if (!root) return;
  if (e.key === "Escape" && !document.querySelector(".modal-back")) {
    e.preventDefault();
    closeCard();
  } else if (e.key === "BrowserBack" || e.key === "GoBack") {
    skip();
  }
}

export function showCard(atKeyForm = false): void {
  if (root) {
    if (atKeyForm) showPanel("key");
    return;
  }
  root = build(atKeyForm);
  root.querySelector<HTMLElement>(".ob-need")!.hidden = !needKeyNotice();
  document.body.append(root);
  hooks.keyStrip(false);
}

export function cardOpen(): boolean {
  return !!root;
}

async function probe(offerCard = true): Promise<void> {
  const [cfg, prov] = await Promise.allSettled([call<Record<string, unknown>>("config.get"), call("providers.list")]);
  if (prov.status === "fulfilled") state.localModel = hasOllama(providerNames(prov.value));
  if (cfg.status === "fulfilled" && cfg.value && typeof cfg.value === "object") {
    const c = cfg.value;
    state.keyConfigured = typeof c.has_api_key === "boolean" ? c.has_api_key : !!c.deepseek_api_key;
    if (offerCard && storage.get(ONBOARDED_KEY) === "1" && !root && needKeyNotice()) showCard();
  }
  const need = needKeyNotice();
  const n = root?.querySelector<HTMLElement>(".ob-need");
  if (n) n.hidden = !need;
  hooks.keyStrip(!root && need);
}

/**
 * Asks the program again whether a key is set (after a switch of provider,
 * say) and shows or hides the key notice to match.
 */
export async function recheckKey(): Promise<void> {
  await probe(false).catch(() => {});
}

/** A turn that got an answer proves the model is reachable: the key notice goes. */
function followTurns(): void {
  if (currentEnv() !== "desktop") return;
  onEvent("chat", (d) => {
    const f = d as { type?: string; content?: unknown; code?: unknown };
    if (f?.type === "done" && typeof f.content === "string" && f.content.trim() && needKeyNotice()) {
      state.keyConfigured = true;
      hooks.keyStrip(false);
    } else if (f?.type === "error" && f.code === "no_api_key" && state.keyConfigured !== false) {
      void recheckKey();
    }
  }).ready.catch(() => {});
}

/** Runs at page start; never calls EnterMain from the main window. */
export function startOnboarding(h0: Hooks): void {
  hooks = h0;
  document.addEventListener("keydown", onKey);
  if (!isWelcome()) followTurns();
  const flagged = storage.get(ONBOARDED_KEY) === "1";
  if (flagged && !previewRequested()) {
    if (inDesktopWelcome()) {
      enterMain();
      return;
    }
  } else {
    showCard();
  }
  probe().catch(() => {});
}

export function _clearForTests(): void {
  if (root) clear(root);
}
