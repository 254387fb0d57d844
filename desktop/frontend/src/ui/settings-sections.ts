// Sections of the settings panel: the answers' preferences, the page's own
// settings, the provider key and vision, and the data section.
import { call, currentEnv } from "../data/api";
import { h, storage } from "../core/dom";
import { state } from "../core/state";
import { toast, confirmDialog } from "./dialogs";
import { MODES } from "./statusbar";
import { uuid4 } from "./session-format";
import { sessionFileName } from "../attach/viewer-text";
import type { SectionHooks } from "./settings-hooks";
export { settingsHooks, type SectionHooks } from "./settings-hooks";
import { AUTO_FORK, BG_EFFECTS, DENSITIES, LANGUAGES, MIC_LANGS, NAMING, PAGE, SPELL_LANGS, VERBOSITY, applyPageSettings, localPreferences, pageSettings, redrawMessages, setPreference } from "./prefs";

/** What an empty key field is answered with. */
const ASK_KEY = "Введите ключ.";

type Options = ReadonlyArray<readonly [string, string]>;

function selectRow(label: string, name: string, options: Options, value: string, onchange: (v: string) => void): HTMLElement {
  const sel = h("select", { class: "field set-select", name, "aria-label": label }) as HTMLSelectElement;
  for (const [v, text] of options) sel.append(h("option", { value: v, text, lang: OWN_NAMES[text] ?? null }));
  sel.value = value;
  sel.addEventListener("change", () => onchange(sel.value));
  return h("label", { class: "set-row" }, h("span", { text: label }), sel);
}

function switchRow(label: string, name: string, on: boolean, onchange: (on: boolean) => void): HTMLElement {
  const cb = h("input", { type: "checkbox", class: "switch", name }) as HTMLInputElement;
  cb.checked = on;
  cb.addEventListener("change", () => onchange(cb.checked));
  return h("label", { class: "set-row" }, h("span", { text: label }), cb);
}

// The interface languages are named in their own tongue, so a reader of
// either finds theirs; everywhere else languages are named in Russian.
const OWN_NAMES: Record<string, string> = { English: "en", 中文: "zh" };

const label = (list: readonly string[], names: Record<string, string>): Options => list.map((v) => [v, names[v] ?? v] as const);

export function preferencesSection(hooks: SectionHooks): HTMLElement[] {
  const p = localPreferences();
  return [
    h("h3", { class: "help-h", text: "Ответы ассистента" }),
    h(
      "div",
      { class: "set-group" },
      selectRow("Язык", "language", label(LANGUAGES, { auto: "Авто", ru: "Русский", en: "English", zh: "中文" }), p.language, (v) => {
        setPreference("language", v);
        const input = document.getElementById("composer-input") as HTMLTextAreaElement | null;
        if (input) input.placeholder = input.getAttribute("placeholder") ?? "";
        hooks.languageChanged();
      }),
      selectRow("Подробность", "verbosity", label(VERBOSITY, { auto: "Авто", concise: "Кратко", detailed: "Подробно" }), p.verbosity, (v) => setPreference("verbosity", v)),
      switchRow("Без эмодзи", "no_emoji", p.no_emoji, (on) => setPreference("no_emoji", on)),
      selectRow("Имя новой сессии", "session_naming", label(NAMING, { auto: "По первому сообщению", random: "Случайное" }), p.session_naming, (v) => setPreference("session_naming", v)),
      selectRow("Автоответвление", "auto_fork", label(AUTO_FORK, { auto: "Авто", notify: "Спрашивать", off: "Выключено" }), p.auto_fork, (v) => setPreference("auto_fork", v)),
    ),
  ];
}

export function pageSection(): HTMLElement[] {
  const s = pageSettings();
  const set = (key: string, v: string) => {
    storage.set(key, v);
    applyPageSettings();
  };
  return [
    h("h3", { class: "help-h", text: "Страница" }),
    h(
      "div",
      { class: "set-group" },
      selectRow("Режим новых сессий", "default_mode", [["", "Последний выбранный"], ...MODES], s.defaultMode, (v) => (v ? storage.set(PAGE.defaultMode, v) : storage.remove(PAGE.defaultMode))),
      switchRow("Терминал под чатом", "terminal", s.terminal, (on) => set(PAGE.terminal, on ? "on" : "off")),
      switchRow("Проверка орфографии", "spellcheck", s.spellcheck, (on) => set(PAGE.spellcheck, on ? "on" : "off")),
      selectRow("Языки проверки", "spell_langs", label(SPELL_LANGS, { ru: "Русский", en: "Английский", "ru+en": "Русский и английский" }), s.spellLangs, (v) => set(PAGE.spellLangs, v)),
      selectRow("Язык голосового ввода", "mic_lang", label(MIC_LANGS, { ru: "Русский", en: "Английский", zh: "Китайский", auto: "Авто" }), s.micLang, (v) => set(PAGE.micLang, v)),
      selectRow("Фон", "bg_effect", label(BG_EFFECTS, { waves: "Волны", ribbons: "Ленты", none: "Без эффекта" }), s.bgEffect, (v) => set(PAGE.bgEffect, v)),
      switchRow("Анимация размышления", "sphere", s.sphere, (on) => set(PAGE.sphere, on ? "on" : "off")),
      selectRow("Режим показа", "display_mode", [["dev", "Разработка"], ["creative", "Творчество"]], s.displayMode, (v) => (set(PAGE.displayMode, v), redrawMessages())),
      selectRow("Плотность сообщений", "density", label(DENSITIES, { compact: "Плотно", normal: "Обычно", spacious: "Просторно" }), s.density, (v) => set(PAGE.density, v)),
    ),
  ];
}

// --- provider key and vision ---------------------------------------------------

type Preset = "deepseek" | "openai" | "anthropic" | "opencode-go" | "opencode-go-anthropic" | "bazaarlink";
const SESSION_HEADER = "x-opencode-session";
const PRESETS: Record<Preset, { label: string; base?: string; model?: string; link: string }> = {
  deepseek: { label: "DeepSeek", link: "https://platform.deepseek.com/api_keys" },
  openai: { label: "OpenAI", base: "https://api.openai.com/v1", model: "gpt-4o-mini", link: "https://platform.openai.com/api-keys" },
  anthropic: { label: "Anthropic", base: "https://api.anthropic.com", model: "claude-sonnet-4-5", link: "https://console.anthropic.com/settings/keys" },
  "opencode-go": { label: "OpenCode Go", base: "https://opencode.ai/zen/go/v1", model: "kimi-k2", link: "https://opencode.ai/auth" },
  "opencode-go-anthropic": { label: "OpenCode Go (Anthropic)", base: "https://opencode.ai/zen/go", model: "claude-sonnet-4-5", link: "https://opencode.ai/auth" },
  bazaarlink: { label: "BazaarLink", link: "https://bazaarlink.ai" },
};
const DEFAULT_BASES = new Set(Object.values(PRESETS).map((p) => p.base).filter(Boolean) as string[]);
const DEFAULT_MODELS = new Set(Object.values(PRESETS).map((p) => p.model).filter(Boolean) as string[]);

/** The body of the key save for a preset. */
export function keyBody(preset: Preset, key: string, base: string, model: string): Record<string, string> {
  const side = preset === "anthropic" || preset === "opencode-go-anthropic" ? "anthropic" : "openai";
  if (preset === "deepseek") return { deepseek_api_key: key };
  if (preset === "bazaarlink") return { bazaarlink_api_key: key };
  const body: Record<string, string> = { [side + "_api_key"]: key };
  if (base) body[side + "_base_url"] = base;
  if (model) body[side + "_model"] = model;
  if (preset.startsWith("opencode-go")) {
    body[side + "_session_header"] = SESSION_HEADER;
    body[side + "_extra_headers"] = JSON.stringify({ "User-Agent": "Quorel" });
  }
  return body;
}

/** The preset that the configuration shows. */
export function presetOf(cfg: Record<string, unknown>): Preset {
  if (cfg.anthropic_session_header === SESSION_HEADER) return "opencode-go-anthropic";
  if (cfg.openai_session_header === SESSION_HEADER) return "opencode-go";
  const p = String(cfg.provider ?? "").toLowerCase();
  if (p === "openai" || p === "anthropic" || p === "bazaarlink") return p;
  return "deepseek";
}

/** A text field with its name written above it. */
function fieldLabel(text: string, input: HTMLElement): HTMLElement {
  return h("label", { class: "field-label" }, h("span", { class: "small muted", text }), input);
}

export function providerSection(onSaved: () => void): HTMLElement[] {
  let preset: Preset = "deepseek";
  const status = h("p", { class: "muted small key-status", text: "…" });
  const seg = h("select", { class: "field set-select", name: "preset", "aria-label": "Провайдер ключа" }) as HTMLSelectElement;
  for (const [k, p] of Object.entries(PRESETS)) seg.append(h("option", { value: k, text: p.label }));
  const key = h("input", { class: "field", name: "api_key", type: "password", autocomplete: "off", placeholder: "API-ключ" }) as HTMLInputElement;
  const base = h("input", { class: "field", name: "base_url", type: "text", placeholder: "Адрес API" }) as HTMLInputElement;
  const model = h("input", { class: "field", name: "model", type: "text", placeholder: "Модель" }) as HTMLInputElement;
  const extra = h("div", { class: "set-fields" }, fieldLabel("Адрес API", base), fieldLabel("Модель", model));
  const link = h("a", { class: "small", target: "_blank", rel: "noopener noreferrer", text: "Где взять ключ?" }) as HTMLAnchorElement;
  const msg = h("p", { class: "small set-msg", role: "status" });
  const subNote = h("p", { class: "muted small sub-models", hidden: true });
  const draw = () => {
    const p = PRESETS[preset];
    seg.value = preset;
    extra.hidden = !p.base;
    if (p.base && (!base.value || DEFAULT_BASES.has(base.value))) base.value = p.base;
    if (p.model && (!model.value || DEFAULT_MODELS.has(model.value))) model.value = p.model;
    link.href = p.link;
    subNote.hidden = !preset.startsWith("opencode-go");
    if (!subNote.hidden) void subscriptionModels(preset === "opencode-go-anthropic" ? "anthropic" : "openai", subNote);
  };
  seg.addEventListener("change", () => {
    preset = seg.value as Preset;
    draw();
  });
  const refresh = async () => {
    try {
      const cfg = (await call<Record<string, unknown>>("config.get")) ?? {};
      const has = typeof cfg.has_api_key === "boolean" ? cfg.has_api_key : !!cfg.deepseek_api_key;
      status.textContent = has ? "Ключ задан." : "Ключ не задан.";
      preset = presetOf(cfg);
      const side = preset === "anthropic" || preset === "opencode-go-anthropic" ? "anthropic" : "openai";
      if (typeof cfg[side + "_base_url"] === "string" && cfg[side + "_base_url"]) base.value = String(cfg[side + "_base_url"]);
      if (typeof cfg[side + "_model"] === "string" && cfg[side + "_model"]) model.value = String(cfg[side + "_model"]);
      draw();
      visionStatus(cfg);
    } catch (e) {
      status.textContent = "Не удалось прочитать настройки: " + (e as Error).message;
    }
  };
  // The request for a key goes as soon as one is typed, not at the next press.
  key.addEventListener("input", () => {
    if (key.value.trim() && msg.textContent === ASK_KEY) msg.textContent = "";
  });
  const save = async () => {
    const k = key.value.trim();
    if (!k) {
      msg.textContent = ASK_KEY;
      return;
    }
    msg.textContent = "Сохраняю…";
    try {
      await call("config.update", keyBody(preset, k, PRESETS[preset].base ? base.value.trim() : "", PRESETS[preset].model ? model.value.trim() : ""));
      key.value = "";
      msg.textContent = "Ключ сохранён.";
      state.keyConfigured = true;
      const strip = document.getElementById("key-strip");
      if (strip) strip.hidden = true;
      await refresh();
      onSaved();
    } catch (e) {
      msg.textContent = "Не удалось сохранить ключ: " + (e as Error).message;
    }
  };

  // vision
  const vStatus = h("p", { class: "muted small vision-status" });
  const vMode = h("select", { class: "field set-select", name: "vision_mode", "aria-label": "Описание картинок" }, h("option", { value: "chat", text: "Ключом чата" }), h("option", { value: "own", text: "Своим ключом" })) as HTMLSelectElement;
  const vBase = h("input", { class: "field", name: "vision_base_url", type: "text", placeholder: "Адрес API" }) as HTMLInputElement;
  const vModel = h("input", { class: "field", name: "vision_model", type: "text", placeholder: "Модель" }) as HTMLInputElement;
  const vKey = h("input", { class: "field", name: "vision_api_key", type: "password", autocomplete: "off", placeholder: "API-ключ" }) as HTMLInputElement;
  const vOwn = h("div", { class: "set-fields" }, fieldLabel("Адрес API", vBase), fieldLabel("Модель", vModel), fieldLabel("API-ключ", vKey));
  const vMsg = h("p", { class: "small set-msg", role: "status" });
  vMode.addEventListener("change", () => (vOwn.hidden = vMode.value !== "own"));
  function visionStatus(cfg: Record<string, unknown>): void {
    const own = cfg.vision_mode === "own";
    vMode.value = own ? "own" : "chat";
    vOwn.hidden = !own;
    if (typeof cfg.vision_base_url === "string") vBase.value = cfg.vision_base_url;
    if (typeof cfg.vision_model === "string") vModel.value = cfg.vision_model;
    const chatKey = !!(cfg.openai_api_key || cfg.anthropic_api_key || cfg.has_openai_key || cfg.has_anthropic_key);
    vStatus.textContent = own ? "Картинки описываются своим ключом." : chatKey ? "Картинки описываются ключом провайдера чата." : "Картинки описываются ключом чата (нужен ключ OpenAI или Anthropic).";
  }
  const vSave = async () => {
    const body: Record<string, string> = { vision_mode: vMode.value };
    if (vMode.value === "own") {
      if (vBase.value.trim()) body.vision_base_url = vBase.value.trim();
      if (vModel.value.trim()) body.vision_model = vModel.value.trim();
      if (vKey.value.trim()) body.vision_api_key = vKey.value.trim();
    }
    try {
      await call("config.update", body);
      vKey.value = "";
      vMsg.textContent = "Сохранено.";
      await refresh();
    } catch (e) {
      vMsg.textContent = "Не удалось сохранить: " + (e as Error).message;
    }
  };
  const vTest = async () => {
    vMsg.textContent = "Проверяю…";
    try {
      const r = (await call<Record<string, unknown>>("vision.test", {})) ?? {};
      if (r.ok === false || r.error) throw new Error(String(r.error ?? "ошибка"));
      vMsg.textContent = `Работает: ${String(r.model ?? "")}, ${String(r.latency_ms ?? r.latency ?? "?")} мс, распознано «${String(r.text ?? "")}»${r.match === false ? " (не совпало с ожидаемым)" : ""}.`;
    } catch (e) {
      vMsg.textContent = "Не работает: " + (e as Error).message;
    }
  };
  draw();
  void refresh();
  return [
    h("h3", { class: "help-h", text: "Провайдер и ключ" }),
    h(
      "div",
      { class: "set-group provider-settings" },
      status,
      h("label", { class: "set-row" }, h("span", { text: "Провайдер" }), seg),
      fieldLabel("API-ключ", key),
      extra,
      subNote,
      h("div", { class: "ob-row" }, link, h("span", { class: "grow" }), h("button", { class: "btn small primary", type: "button", "data-act": "save-key", text: "Сохранить ключ", onclick: () => void save() })),
      msg,
    ),
    h("h3", { class: "help-h", text: "Описание картинок" }),
    h(
      "div",
      { class: "set-group vision-settings" },
      vStatus,
      h("label", { class: "set-row" }, h("span", { text: "Чем описывать" }), vMode),
      vOwn,
      h("div", { class: "ob-row" }, h("button", { class: "btn small ghost", type: "button", text: "Проверить", onclick: () => void vTest() }), h("span", { class: "grow" }), h("button", { class: "btn small", type: "button", text: "Сохранить", onclick: () => void vSave() })),
      vMsg,
    ),
  ];
}

// --- the subscription's model list --------------------------------------------------

const SUB_TTL_MS = 10 * 60_000;
/** Models the subscription lists that never answer, or answer on one protocol only. */
const SILENT_MODELS = new Set<string>(["qwen3-coder-flash"]);
const ONE_WIRE: Record<string, "openai" | "anthropic"> = { "claude-sonnet-4-5": "anthropic", "claude-opus-4-1": "anthropic" };
const subCache = new Map<string, { at: number; models: string[] }>();

export async function subscriptionModels(wire: "openai" | "anthropic", note: HTMLElement): Promise<void> {
  const hit = subCache.get(wire);
  const show = (models: string[]) => {
    const marked = models.map((m) => (SILENT_MODELS.has(m) ? m + " (не отвечает)" : ONE_WIRE[m] && ONE_WIRE[m] !== wire ? m + " (только " + ONE_WIRE[m] + ")" : m));
    note.textContent = `Моделей подписки: ${models.length}` + (marked.length ? " — " + marked.join(", ") : "");
  };
  if (hit && Date.now() - hit.at < SUB_TTL_MS) return show(hit.models);
  note.textContent = "Загружаю модели подписки…";
  try {
    const r = (await call<{ ok?: boolean; reason?: string; status?: number; models?: unknown[] }>("providers.subscriptionModels", wire)) ?? {};
    if (!r.ok) {
      const why = String(r.reason ?? "");
      note.textContent = r.status === 401 || /key|ключ/i.test(why) ? "Нет ключа подписки: " + why : `Список моделей недоступен (${r.status ?? 0}): ${why}`;
      return;
    }
    const models = (r.models ?? []).map((m) => (typeof m === "string" ? m : String((m as { id?: unknown })?.id ?? ""))).filter(Boolean);
    subCache.set(wire, { at: Date.now(), models });
    show(models);
  } catch (e) {
    note.textContent = "Нет связи: " + (e as Error).message;
  }
}

// --- data ------------------------------------------------------------------------

/** The current session as JSON: a file in the exports folder in the program, a download elsewhere. */
async function exportSessionJson(): Promise<void> {
  try {
    const sid = state.sessionId;
    const s = sid ? await call<{ id?: string; name?: string }>("sessions.get", sid) : null;
    if (!s?.id) throw new Error("нет текущей сессии");
    const name = sessionFileName(s.name ?? "");
    const text = JSON.stringify(s, null, 2);
    if (currentEnv() === "desktop") {
      const path = await call<string>("file.saveText", name, text);
      toast("Сессия сохранена: " + path, "ok");
      void call("export.open", { file: path }).catch(() => {});
    } else {
      const url = URL.createObjectURL(new Blob([text], { type: "application/json" }));
      const a = h("a", { href: url, download: name }) as HTMLAnchorElement;
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
      toast("Сессия сохранена: " + name, "ok");
    }
  } catch (e) {
    toast("Не удалось экспортировать сессию: " + (e as Error).message, "error");
  }
}

export function dataSection(hooks: SectionHooks): HTMLElement[] {
  const cache = h("p", { class: "muted small cache-line", text: "…" });
  void call<Record<string, unknown>>("stats.get")
    .then((s) => {
      // The turns' own model calls: input tokens, those served from the cache and those not.
      const c = ((s?.tokens as Record<string, unknown> | undefined)?.fact ?? {}) as Record<string, unknown>;
      const hits = Number(c.cache_hit ?? 0);
      const misses = Number(c.cache_miss ?? 0);
      const cached = hits;
      const input = Number(c.input ?? 0);
      const share = input > 0 ? Math.round((cached / input) * 100) : 0;
      cache.textContent = `Кэш ответов: ${share}% входных токенов из кэша · попаданий ${hits}, промахов ${misses}`;
    })
    .catch(() => (cache.textContent = "Кэш ответов: нет данных"));
  const clearAll = async () => {
    const ok = await confirmDialog({ title: "Удалить все сессии?", text: "Все сессии и их история будут удалены.", confirm: "Удалить все" });
    if (!ok) return;
    try {
      await call("sessions.clear");
    } catch (e) {
      toast("Не удалось очистить сессии: " + (e as Error).message, "error");
      return;
    }
    hooks.clearedAll(uuid4());
    toast("Все сессии удалены.", "ok");
  };
  return [
    h("h3", { class: "help-h", text: "Данные" }),
    h(
      "div",
      { class: "set-group" },
      cache,
      h("button", { class: "btn small", type: "button", "data-act": "export-json", text: "Экспорт сессии в JSON", onclick: () => void exportSessionJson() }),
      h("button", { class: "btn small danger", type: "button", "data-act": "clear-all", text: "Удалить все сессии", onclick: () => void clearAll() }),
    ),
  ];
}
