// Recognition engines in the settings: the engine of each function, and the
// scope switch over text recognition, image description and PDF extraction.
import { call } from "../data/api";
import { h, clear } from "../core/dom";
import { toast } from "./dialogs";
import { coreText } from "../core/i18n";

export interface Engine {
  id: string;
  name?: string;
  kind?: string;
  free?: boolean;
  available?: boolean;
}

export interface EngineFunction {
  id: string;
  name?: string;
  mode?: string;
  engines?: Engine[];
}

export const SCOPE_FUNCTIONS = ["ocr", "vision", "pdf_extract"] as const;
export type Scope = "auto" | "local" | "cloud";

/** The modes a scope sets per function. */
export function scopeModes(scope: Scope): Record<string, string> {
  if (scope === "cloud") return { ocr: "ai-vision", vision: "ai-vision", pdf_extract: "vlm" };
  return Object.fromEntries(SCOPE_FUNCTIONS.map((f) => [f, scope]));
}

/** The scope all three functions currently match, or "" when mixed. */
export function currentScope(fns: EngineFunction[]): Scope | "" {
  const modes = Object.fromEntries(fns.map((f) => [f.id, f.mode ?? "auto"]));
  for (const s of ["auto", "local", "cloud"] as const) {
    const want = scopeModes(s);
    if (SCOPE_FUNCTIONS.every((f) => (modes[f] ?? "auto") === want[f])) return s;
  }
  return "";
}

export function badgeOf(e: Engine): string {
  return e.kind === "local" ? "локально" : e.free ? "бесплатно" : "платно";
}

/** The engine a function uses under its mode. */
export function engineInUse(f: EngineFunction): Engine | undefined {
  const list = f.engines ?? [];
  const mode = f.mode ?? "auto";
  if (mode === "auto") return list.find((e) => e.available) ?? list[0];
  if (mode === "local") return list.find((e) => e.kind === "local" && e.available) ?? list.find((e) => e.kind === "local");
  return list.find((e) => e.id === mode);
}

/** An engine's label elsewhere: the function's name, the engine's name and its badge. */
export function engineLabel(f: EngineFunction, e: Engine): string {
  return `${f.name || f.id}: ${e.name || e.id} (${badgeOf(e)})`;
}

export function enginesSection(): HTMLElement[] {
  const body = h("div", { class: "set-group engines-settings" }, h("p", { class: "muted small", text: "…" }));
  const draw = async () => {
    let fns: EngineFunction[];
    try {
      const r = await call<{ functions?: EngineFunction[] }>("engines.list");
      fns = Array.isArray(r?.functions) ? r.functions.filter((f) => f && f.id) : [];
    } catch (e) {
      body.replaceChildren(h("p", { class: "muted small", text: "Движки распознавания недоступны: " + coreText((e as Error).message) }));
      return;
    }
    clear(body);
    const setModes = async (modes: Record<string, string>) => {
      try {
        await call("engines.setMode", modes);
        toast("Сохранено.", "ok");
      } catch (e) {
        toast("Не удалось сохранить: " + (e as Error).message, "error");
      }
      await draw();
    };
    const scope = currentScope(fns);
    const scoped = fns.filter((f) => (SCOPE_FUNCTIONS as readonly string[]).includes(f.id));
    const localOk = scoped.some((f) => (f.engines ?? []).some((e) => e.kind === "local" && e.available));
    const seg = h("div", { class: "seg small engine-scope" });
    for (const [s, label] of [["auto", "Автоматически"], ["local", "Локально"], ["cloud", "В облаке"]] as const)
      seg.append(h("button", { type: "button", "data-scope": s, class: scope === s ? "active" : "", text: label, disabled: s === "local" && !localOk, onclick: () => void setModes(scopeModes(s)) }));
    body.append(h("div", { class: "set-row engine-scope-row" }, h("span", { text: "Распознавание" }), seg));
    if (!scope) body.append(h("p", { class: "muted small", text: "Функции настроены по-разному." }));
    if (!localOk) body.append(h("p", { class: "muted small", text: "Локальных движков нет." }));
    for (const f of fns) {
      const sel = h("select", { class: "field set-select", "data-function": f.id, "aria-label": f.name || f.id }) as HTMLSelectElement;
      sel.append(h("option", { value: "auto", text: "Авто" }), h("option", { value: "local", text: "Только локально" }));
      for (const e of f.engines ?? []) sel.append(h("option", { value: e.id, text: `${e.name || e.id} (${badgeOf(e)})`, disabled: e.available === false }));
      sel.value = f.mode ?? "auto";
      sel.addEventListener("change", () => void setModes({ [f.id]: sel.value }));
      const used = engineInUse(f);
      body.append(h("label", { class: "set-row" }, h("span", { text: f.name || f.id }), h("span", { class: "ob-row" }, used ? h("span", { class: "muted small engine-badge", text: `${used.name || used.id} · ${badgeOf(used)}` }) : null, sel)));
    }
  };
  void draw();
  return [h("h3", { class: "help-h", text: "Распознавание" }), body];
}
