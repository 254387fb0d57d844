// The page's own dialogs and toasts (never the web view's native ones).
import { h } from "../core/dom";
import { t } from "../core/i18n";
import { keepClear } from "./clear-spot";

export function modal(build: (close: (v: unknown) => void) => HTMLElement): Promise<unknown> {
  return new Promise((resolve) => {
    const back = h("div", { class: "modal-back" });
    let done = false;
    const close = (v: unknown) => {
      if (done) return;
      done = true;
      document.removeEventListener("keydown", onKey, true);
      back.remove();
      resolve(v);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        close(undefined);
      }
    };
    back.addEventListener("mousedown", (e) => {
      if (e.target === back) close(undefined);
    });
    document.addEventListener("keydown", onKey, true);
    back.append(build(close));
    document.body.append(back);
    (back.querySelector("input,textarea,button.primary") as HTMLElement | null)?.focus();
  });
}

export interface ConfirmOpts {
  title: string;
  text?: string;
  confirm?: string;
  harmless?: boolean;
}

export async function confirmDialog(o: ConfirmOpts): Promise<boolean> {
  const v = await modal((close) =>
    h(
      "div",
      { class: "dialog", role: "dialog", "aria-modal": "true" },
      h("h3", { text: o.title }),
      o.text ? h("p", { class: "muted", text: o.text }) : null,
      h(
        "div",
        { class: "dialog-actions" },
        h("button", { class: "btn ghost", type: "button", text: t("dialog.cancel"), onclick: () => close(false) }),
        h("button", { class: "btn primary" + (o.harmless ? "" : " danger"), type: "button", text: o.confirm ?? t("dialog.ok"), onclick: () => close(true) }),
      ),
    ),
  );
  return v === true;
}

export interface InputOpts {
  title: string;
  text?: string;
  value?: string;
  confirm?: string;
  hint?: string;
}

export async function inputDialog(o: InputOpts): Promise<string | undefined> {
  const v = await modal((close) => {
    const input = h("input", { class: "field", type: "text", value: o.value ?? "", placeholder: o.hint ?? "" }) as HTMLInputElement;
    input.value = o.value ?? "";
    input.addEventListener("keydown", (e) => {
      if (e.key === "Enter") close(input.value);
    });
    return h(
      "div",
      { class: "dialog", role: "dialog", "aria-modal": "true" },
      h("h3", { text: o.title }),
      o.text ? h("p", { class: "muted", text: o.text }) : null,
      input,
      h(
        "div",
        { class: "dialog-actions" },
        h("button", { class: "btn ghost", type: "button", text: t("dialog.cancel"), onclick: () => close(undefined) }),
        h("button", { class: "btn primary", type: "button", text: o.confirm ?? t("dialog.ok"), onclick: () => close(input.value) }),
      ),
    );
  });
  return typeof v === "string" ? v : undefined;
}

let toastBox: HTMLElement | null = null;

/** Shows a short note; the returned function takes it away early. */
export function toast(text: string, kind: "info" | "error" | "ok" = "info", ms = 3500): () => void {
  if (!toastBox) {
    toastBox = h("div", { class: "toasts", role: "status", "aria-live": "polite" });
    document.body.append(toastBox);
  }
  const el = h("div", { class: "toast " + kind, text });
  toastBox.append(el);
  keepClear(toastBox);
  const timer = setTimeout(() => {
    el.classList.add("leaving");
    setTimeout(() => el.remove(), 200);
  }, ms);
  return () => {
    clearTimeout(timer);
    el.remove();
  };
}

/** The program has no folder dialog here (the page runs in a browser): the user types a path instead. */
export function noNativeDialog(e: unknown): boolean {
  return String((e as Error)?.message ?? e).includes("нативный диалог недоступен");
}
