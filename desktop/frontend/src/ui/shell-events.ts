// Window events of the shell besides the chat: the compact chat beside a
// module window, and self-update offers.
import { call, currentEnv } from "../data/api";
import { onEvent } from "../data/bridge";
import { h } from "../core/dom";
import { icon } from "../core/icons";
import { t } from "../core/i18n";
import { toast } from "./dialogs";
import type { TabRegistry } from "./tabs";

interface CompactPayload {
  on?: boolean;
  module?: { id?: string; title?: string; name?: string } | string;
}

let compactBar: HTMLElement | null = null;

async function post(path: string, body: unknown): Promise<void> {
  const r = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
  if (!r.ok) {
    const e = await r.json().catch(() => ({}));
    throw new Error(String((e as { error?: string }).error ?? r.status));
  }
}

function onCompact(p: CompactPayload, tabs: TabRegistry): void {
  const on = !!p?.on;
  const mod = typeof p?.module === "string" ? { id: p.module } : p?.module ?? {};
  document.documentElement.classList.toggle("chat-compact", on);
  if (!on) {
    compactBar?.remove();
    compactBar = null;
    if (mod.id) document.querySelector<HTMLElement>(`[data-module-tile="${CSS.escape(mod.id)}"]`)?.click();
    return;
  }
  const id = mod.id ?? "";
  const title = mod.title || mod.name || t("product");
  compactBar?.remove();
  compactBar = h(
    "div",
    { class: "strip compact-bar" },
    icon("panel"),
    h("span", { text: title }),
    h("button", {
      class: "btn small ghost",
      type: "button",
      text: "Вернуть чат",
      onclick: () => post("/api/modules/window", { id, sidecar: false }).catch((e) => toast("Не удалось: " + e.message, "error")),
    }),
    h("button", {
      class: "btn small ghost",
      type: "button",
      text: "Закрыть окно модуля",
      onclick: () => post("/api/modules/window/close", { id }).catch((e) => toast("Не удалось: " + e.message, "error")),
    }),
  );
  document.querySelector(".strips")?.prepend(compactBar);
  tabs.activate("chat");
}

interface UpdatePayload {
  status?: string;
  error?: string;
  version?: string;
  notes?: string;
  percent?: number;
  received?: number;
  total?: number;
}

let updateBox: HTMLElement | null = null;

function onUpdate(p: UpdatePayload): void {
  if (!p || typeof p !== "object") return;
  if (p.status === "progress") {
    const pct = typeof p.percent === "number" ? p.percent : p.total ? Math.round(((p.received ?? 0) / p.total) * 100) : 0;
    const bar = updateBox?.querySelector<HTMLElement>(".update-progress > span");
    if (bar) bar.style.width = Math.max(0, Math.min(100, pct)) + "%";
    else toast("Загрузка обновления: " + pct + "%");
    return;
  }
  if (p.status === "error") {
    toast("Обновление не удалось: " + (p.error ?? ""), "error", 6000);
    updateBox?.querySelector<HTMLButtonElement>(".btn.primary")?.removeAttribute("disabled");
    return;
  }
  updateBox?.remove();
  const install = h("button", { class: "btn primary small", type: "button", text: "Установить" }) as HTMLButtonElement;
  install.addEventListener("click", () => {
    install.disabled = true;
    call("updates.install").catch((e) => {
      install.disabled = false;
      toast("Обновление не удалось: " + e.message, "error");
    });
  });
  updateBox = h(
    "div",
    { class: "strip update-offer" },
    icon("spark"),
    h("span", null, h("strong", { text: "Доступна версия " + (p.version ?? "") }), p.notes ? h("span", { class: "muted small", text: " — " + p.notes }) : null),
    h("div", { class: "update-progress" }, h("span")),
    install,
    h("button", { class: "icon-btn small", type: "button", "aria-label": "Позже", title: "Позже", onclick: () => (updateBox?.remove(), (updateBox = null)) }, icon("close")),
  );
  document.querySelector(".strips")?.prepend(updateBox);
}

export function listenShellEvents(tabs: TabRegistry): void {
  if (currentEnv() !== "desktop") return;
  onEvent("chat-compact", (d) => onCompact(d as CompactPayload, tabs)).ready.catch(() => {});
  onEvent("update", (d) => onUpdate(d as UpdatePayload)).ready.catch(() => {});
}
