// One context menu for every text field of the page: the editing set, and
// spelling (the word under the pointer, the selection, the whole field) and
// translation of the selection.
import { h, clear, storage } from "../core/dom";
import { toast } from "../ui/dialogs";
import { checkText, suggestWord } from "./client";
import { replaceAt, replaceWholeWord, targetLang, wordAt, type SpellError } from "./words";

export const SPELL_LANGS_KEY = "quorel-spell-langs";

type Field = HTMLTextAreaElement | HTMLInputElement;

const TEXT_INPUTS = new Set(["text", "search", "email", "url", "tel", ""]);

function plainField(el: EventTarget | null): Field | null {
  if (el instanceof HTMLTextAreaElement) return el;
  if (el instanceof HTMLInputElement && TEXT_INPUTS.has(el.type)) return el;
  return null;
}

function editable(el: EventTarget | null): HTMLElement | null {
  if (!(el instanceof HTMLElement)) return null;
  const host = el.closest<HTMLElement>("[contenteditable=''], [contenteditable='true']");
  return host;
}

export function spellSetting(): string {
  const v = storage.get(SPELL_LANGS_KEY);
  return v === "ru" || v === "en" || v === "ru+en" ? v : "ru+en";
}

function setValue(f: Field, text: string): void {
  f.value = text;
  f.dispatchEvent(new Event("input", { bubbles: true }));
}

// ---- the spelling window ------------------------------------------------------

let spellBack: HTMLElement | null = null;

function closeSpell(): void {
  spellBack?.remove();
  spellBack = null;
}

function spellWindow(title: string): HTMLElement {
  closeSpell();
  const body = h("div", { class: "spell-body" }, h("div", { class: "muted spell-state", text: "Проверка…" }));
  const win = h("div", { class: "dialog spell-window", role: "dialog" }, h("h3", { text: title }), body, h("div", { class: "dialog-actions" }, h("button", { class: "btn ghost", type: "button", text: "Закрыть", onclick: closeSpell })));
  spellBack = h("div", { class: "modal-back spell-back" }, win);
  spellBack.addEventListener("mousedown", (e) => {
    if (e.target === spellBack) closeSpell();
  });
  document.body.append(spellBack);
  return body;
}

function showErrors(body: HTMLElement, errors: SpellError[], pick: (e: SpellError, s: string) => void): void {
  clear(body);
  if (!errors.length) {
    body.append(h("div", { class: "spell-state ok", text: "Ошибок не найдено" }));
    return;
  }
  body.append(h("div", { class: "spell-state", text: "Найдено ошибок: " + errors.length }));
  for (const e of errors) {
    const row = h("div", { class: "spell-row" }, h("b", { class: "spell-word", text: e.word }));
    if (!e.suggestions.length) row.append(h("span", { class: "muted", text: " — нет вариантов" }));
    for (const s of e.suggestions) row.append(h("button", { class: "chip spell-fix", type: "button", text: s, onclick: () => pick(e, s) }));
    body.append(row);
  }
}

/** Checks the whole field; a suggestion fixes every whole-word occurrence. */
export async function checkField(f: Field): Promise<void> {
  if (!f.value.trim()) return void toast("Поле пустое");
  const body = spellWindow("Орфография");
  try {
    // One row per wrong word: a fix replaces all its whole-word occurrences.
    const seen = new Set<string>();
    const errors = (await checkText(f.value)).filter((e) => !seen.has(e.word) && !!seen.add(e.word));
    showErrors(body, errors, (e, s) => {
      setValue(f, replaceWholeWord(f.value, e.word, s));
      toast("Исправлено: " + e.word + " → " + s, "ok");
      void checkField(f);
    });
  } catch (e) {
    clear(body);
    body.append(h("div", { class: "spell-state failed", text: "Проверка орфографии не удалась: " + (e as Error).message }));
  }
}

/** Checks the selection; a suggestion fixes exactly that occurrence. */
export async function checkSelection(f: Field): Promise<void> {
  const start = f.selectionStart ?? 0;
  const end = f.selectionEnd ?? 0;
  if (start === end) return void toast("Ничего не выделено");
  const body = spellWindow("Орфография выделенного");
  try {
    const errors = await checkText(f.value.slice(start, end));
    showErrors(body, errors, (e, s) => {
      setValue(f, replaceAt(f.value, start + e.start, start + e.end, s));
      closeSpell();
    });
  } catch (e) {
    clear(body);
    body.append(h("div", { class: "spell-state failed", text: "Проверка орфографии не удалась: " + (e as Error).message }));
  }
}

/** Translates the selection; the answer can replace it. */
export async function translateSelection(f: Field): Promise<void> {
  const start = f.selectionStart ?? 0;
  const end = f.selectionEnd ?? 0;
  const text = f.value.slice(start, end);
  if (!text.trim()) return void toast("Ничего не выделено");
  const target = targetLang(spellSetting(), f.lang || document.documentElement.lang || "ru");
  let r: { translation?: string; engine?: { label?: string } | string; model?: string };
  try {
    const res = await fetch("/api/translate", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ text, target_lang: target }) });
    r = await res.json();
  } catch {
    r = {};
  }
  if (!r?.translation) return void toast("Перевод не удался", "error");
  const body = spellWindow("Перевод");
  clear(body);
  const engine = typeof r.engine === "string" ? r.engine : r.engine?.label || r.model || "";
  const translation = r.translation;
  body.append(
    h("div", { class: "tr-src muted", text: text }),
    h("div", { class: "tr-out", text: translation }),
    h("div", { class: "muted", text: engine }),
    h("button", { class: "btn primary tr-apply", type: "button", text: "Заменить выделенное", onclick: () => {
      setValue(f, replaceAt(f.value, start, end, translation));
      closeSpell();
    } }),
  );
}

// ---- the menu -------------------------------------------------------------------

let menuEl: HTMLElement | null = null;
let touchOpenedAt = 0;

function closeMenu(): void {
  menuEl?.remove();
  menuEl = null;
}

function item(text: string, run: () => void, disabledWhy?: string): HTMLElement {
  const b = h("button", { class: "cm-item", type: "button", text, disabled: disabledWhy ? true : undefined, title: disabledWhy || undefined }) as HTMLButtonElement;
  b.addEventListener("click", () => {
    closeMenu();
    run();
  });
  return b;
}

function caretOffset(f: Field, x: number, y: number): number {
  // The caret under the pointer, when the web view can tell; else the caret.
  const d = document as Document & { caretPositionFromPoint?: (x: number, y: number) => { offsetNode: Node; offset: number } | null };
  const pos = d.caretPositionFromPoint?.(x, y);
  if (pos && (pos.offsetNode === f || f.contains(pos.offsetNode))) return pos.offset;
  return f.selectionStart ?? 0;
}

function openMenu(target: HTMLElement, x: number, y: number): void {
  closeMenu();
  const field = plainField(target);
  const host = field ?? editable(target);
  if (!host) return;
  const readOnly = field ? field.readOnly || field.disabled : false;
  const sel = field ? field.value.slice(field.selectionStart ?? 0, field.selectionEnd ?? 0) : String(getSelection() ?? "");
  const canRead = !!navigator.clipboard?.readText;
  const m = h("div", { class: "context-menu", role: "menu" });
  const word = field ? wordAt(field.value, caretOffset(field, x, y)) : null;
  if (field && !readOnly && word && [...word.word].length >= 2) {
    const slot = h("div", { class: "cm-slot muted", text: "Проверка…" });
    m.append(slot);
    void suggestWord(word.word).then((r) => {
      clear(slot);
      if (r.correct) slot.remove();
      else if (!r.suggestions.length) slot.textContent = "Нет вариантов для «" + word.word + "»";
      else for (const s of r.suggestions) slot.append(item(s, () => setValue(field, replaceAt(field.value, word.start, word.end, s))));
    }).catch(() => (slot.textContent = "Проверка орфографии не удалась"));
  }
  const exec = (cmd: string) => () => {
    host.focus();
    if (!document.execCommand(cmd)) toast("Браузер не выполнил команду", "error");
  };
  m.append(
    item("Вырезать", exec("cut"), readOnly ? "поле только для чтения" : !sel ? "нет выделения" : undefined),
    item("Копировать", () => void navigator.clipboard?.writeText(sel), !sel ? "нет выделения" : undefined),
    item("Вставить", () => {
      void navigator.clipboard.readText().then((t) => {
        host.focus();
        document.execCommand("insertText", false, t);
      });
    }, readOnly ? "поле только для чтения" : !canRead ? "буфер обмена недоступен" : undefined),
    item("Выделить всё", () => (field ? field.select() : getSelection()?.selectAllChildren(host))),
    item("Найти", () => {
      if (!field) return;
      const needle = sel || word?.word || "";
      if (!needle) return;
      const from = (field.selectionEnd ?? 0) % Math.max(1, field.value.length);
      let at = field.value.indexOf(needle, from);
      if (at < 0) at = field.value.indexOf(needle);
      if (at >= 0) field.setSelectionRange(at, at + needle.length);
      field.focus();
    }),
    item("Отменить", exec("undo")),
    item("Повторить", exec("redo")),
  );
  if (field) {
    m.append(h("div", { class: "cm-sep" }));
    if (sel) m.append(item("Проверить выделенное", () => void checkSelection(field)), item("Перевести выделенное", () => void translateSelection(field)));
    if (word) m.append(item("Проверить слово", () => void suggestWord(word.word).then((r) => {
      const body = spellWindow("Слово «" + word.word + "»");
      showErrors(body, r.correct ? [] : [{ ...word, suggestions: r.suggestions }], (_e, s) => {
        setValue(field, replaceAt(field.value, word.start, word.end, s));
        closeSpell();
      });
    })));
    m.append(item("Проверить всё поле", () => void checkField(field)));
  }
  m.style.left = Math.min(x, innerWidth - 240) + "px";
  m.style.top = Math.min(y, innerHeight - 360) + "px";
  document.body.append(m);
  menuEl = m;
}

/** Installs the menu over the whole page. */
export function installContextMenu(): void {
  const composer = document.getElementById("composer-input");
  if (composer) composer.lang = spellSetting() === "en" ? "en" : "ru";
  document.addEventListener("contextmenu", (e) => {
    const t = e.target as HTMLElement;
    if (!plainField(t) && !editable(t)) return;
    e.preventDefault();
    if (Date.now() - touchOpenedAt < 800) return;
    openMenu(t, e.clientX, e.clientY);
  });
  let press: { x: number; y: number; t: HTMLElement; timer: number } | null = null;
  document.addEventListener("pointerdown", (e) => {
    if (e.pointerType === "mouse") return;
    const t = e.target as HTMLElement;
    if (!plainField(t) && !editable(t)) return;
    press = { x: e.clientX, y: e.clientY, t, timer: window.setTimeout(() => {
      if (!press) return;
      touchOpenedAt = Date.now();
      openMenu(press.t, press.x, press.y);
      press = null;
    }, 550) };
  });
  document.addEventListener("pointermove", (e) => {
    if (press && Math.hypot(e.clientX - press.x, e.clientY - press.y) > 8) {
      clearTimeout(press.timer);
      press = null;
    }
  });
  document.addEventListener("pointerup", () => {
    if (press) clearTimeout(press.timer);
    press = null;
  });
  document.addEventListener("mousedown", (e) => {
    if (menuEl && !menuEl.contains(e.target as Node)) closeMenu();
  }, true);
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && menuEl) closeMenu();
  });
}
