// The user's choices: five that shape the answers are kept by the service as
// well as locally; the rest are settings of this page only.
import { call } from "../data/api";
import { storage } from "../core/dom";
import { state } from "../core/state";

export interface Preferences {
  language: string;
  verbosity: string;
  no_emoji: boolean;
  session_naming: string;
  auto_fork: string;
}

export const LANGUAGES = ["auto", "ru", "en", "zh"] as const;
export const VERBOSITY = ["auto", "concise", "detailed"] as const;
export const NAMING = ["auto", "random"] as const;
export const AUTO_FORK = ["auto", "notify", "off"] as const;

const KEYS = {
  language: "quorel-language",
  verbosity: "quorel-verbosity",
  no_emoji: "quorel-no-emoji",
  session_naming: "quorel-session-naming",
  auto_fork: "quorel-auto-fork",
} as const;

const oneOf = (list: readonly string[], v: unknown, def: string) => (typeof v === "string" && list.includes(v) ? v : def);

/** The five shared preferences as stored locally, values outside their lists read as defaults. */
export function localPreferences(): Preferences {
  return {
    language: oneOf(LANGUAGES, storage.get(KEYS.language), "auto"),
    verbosity: oneOf(VERBOSITY, storage.get(KEYS.verbosity), "auto"),
    no_emoji: storage.get(KEYS.no_emoji) === "on",
    session_naming: oneOf(NAMING, storage.get(KEYS.session_naming), "auto"),
    auto_fork: oneOf(AUTO_FORK, storage.get(KEYS.auto_fork), "auto"),
  };
}

function storeLocal(p: Partial<Preferences>): void {
  for (const [k, v] of Object.entries(p) as Array<[keyof Preferences, unknown]>) {
    if (v === undefined) continue;
    storage.set(KEYS[k], k === "no_emoji" ? (v ? "on" : "off") : String(v));
  }
}

/** Takes every valid value of the service's answer; the rest keep their local values. */
export function mergePreferences(answer: unknown): Partial<Preferences> {
  if (!answer || typeof answer !== "object") return {};
  const a = answer as Record<string, unknown>;
  const out: Partial<Preferences> = {};
  if (typeof a.language === "string" && (LANGUAGES as readonly string[]).includes(a.language)) out.language = a.language;
  if (typeof a.verbosity === "string" && (VERBOSITY as readonly string[]).includes(a.verbosity)) out.verbosity = a.verbosity;
  if (typeof a.no_emoji === "boolean") out.no_emoji = a.no_emoji;
  if (typeof a.session_naming === "string" && (NAMING as readonly string[]).includes(a.session_naming)) out.session_naming = a.session_naming;
  if (typeof a.auto_fork === "string" && (AUTO_FORK as readonly string[]).includes(a.auto_fork)) out.auto_fork = a.auto_fork;
  return out;
}

/** At start: the service's preferences win where they are valid. */
export async function loadPreferences(): Promise<void> {
  try {
    storeLocal(mergePreferences(await call("prefs.get")));
  } catch {
    /* the local ones stay */
  }
}

// One save at a time: quick changes would otherwise race, and an older save
// reaching the program last would undo a newer choice. Changes made while a
// save is under way go out together once it ends.
let saving = false;
let saveAgain = false;

function savePreferences(): void {
  if (saving) {
    saveAgain = true;
    return;
  }
  saving = true;
  void call("prefs.save", localPreferences())
    .catch(() => {})
    .finally(() => {
      saving = false;
      if (saveAgain) {
        saveAgain = false;
        savePreferences();
      }
    });
}

/** Stores one preference and sends all five; failures are ignored. */
export function setPreference<K extends keyof Preferences>(key: K, value: Preferences[K]): void {
  storeLocal({ [key]: value } as Partial<Preferences>);
  savePreferences();
}

// --- settings of the page only ------------------------------------------------

export const PAGE = {
  defaultMode: "quorel-default-mode",
  notifyDone: "quorel-notify-done",
  terminal: "quorel-terminal",
  spellcheck: "quorel-spellcheck",
  spellLangs: "quorel-spell-langs",
  micLang: "quorel-mic-lang",
  theme: "quorel-theme",
  bgEffect: "quorel-bg-effect",
  sphere: "quorel-sphere-effect",
  displayMode: "quorel-display-mode",
  density: "quorel-density",
} as const;

export const SPELL_LANGS = ["ru", "en", "ru+en"] as const;
export const MIC_LANGS = ["ru", "en", "zh", "auto"] as const;
export const BG_EFFECTS = ["waves", "ribbons", "none"] as const;
export const DENSITIES = ["compact", "normal", "spacious"] as const;

export const onOff = (key: string, def: boolean) => {
  const v = storage.get(key);
  return v === null ? def : v === "on";
};

export function pageSettings() {
  return {
    defaultMode: storage.get(PAGE.defaultMode) ?? "",
    notifyDone: storage.get(PAGE.notifyDone) !== "false",
    terminal: onOff(PAGE.terminal, false),
    spellcheck: onOff(PAGE.spellcheck, true),
    spellLangs: oneOf(SPELL_LANGS, storage.get(PAGE.spellLangs), "ru+en"),
    micLang: oneOf(MIC_LANGS, storage.get(PAGE.micLang), "ru"),
    theme: storage.get(PAGE.theme) === "light" ? "light" : "dark",
    bgEffect: oneOf(BG_EFFECTS, storage.get(PAGE.bgEffect), "none"),
    sphere: onOff(PAGE.sphere, true),
    displayMode: storage.get(PAGE.displayMode) === "creative" ? "creative" : "dev",
    density: oneOf(DENSITIES, storage.get(PAGE.density), "normal"),
  };
}

/** Applies the page's own settings that shape the page; runs before the page is built. */
export function applyPageSettings(): void {
  const s = pageSettings();
  document.body.classList.toggle("no-terminal", !s.terminal);
  document.body.dataset.bgEffect = s.bgEffect;
  document.body.dataset.density = s.density;
  document.body.classList.toggle("no-sphere", !s.sphere);
  state.displayMode = s.displayMode;
  const input = document.getElementById("composer-input");
  if (input) {
    input.setAttribute("spellcheck", String(s.spellcheck));
    input.setAttribute("lang", s.spellLangs === "en" ? "en" : s.spellLangs === "ru" ? "ru" : "ru,en");
  }
  const chat = document.getElementById("chat");
  if (chat) for (const d of DENSITIES) chat.classList.toggle("density-" + d, d === s.density);
}

/** Asks the chat view to draw its messages again (figures under answers, display mode). */
export function redrawMessages(): void {
  window.dispatchEvent(new Event("quorel-redraw"));
}

export function applyTheme(): void {
  const theme = storage.get("quorel-theme") === "light" ? "light" : "dark";
  document.documentElement.dataset.theme = theme;
}

export function pref(key: string, def: boolean): boolean {
  const v = storage.get(key);
  return v === null ? def : v !== "false";
}
