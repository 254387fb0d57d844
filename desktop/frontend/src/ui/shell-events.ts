// Window events of the shell besides the chat: the compact chat beside a
// module window. Self-update has its own window (updates.ts).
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
      onclick: () => call("modules.window", { id, sidecar: false }).catch((e) => toast("Не удалось: " + e.message, "error")),
    }),
    h("button", {
      class: "btn small ghost",
      type: "button",
      text: "Закрыть окно модуля",
      onclick: () => call("modules.windowClose", { id }).catch((e) => toast("Не удалось: " + e.message, "error")),
    }),
  );
  document.querySelector(".strips")?.prepend(compactBar);
  tabs.activate("chat");
}

export function listenShellEvents(tabs: TabRegistry): void {
  if (currentEnv() !== "desktop") return;
  onEvent("chat-compact", (d) => onCompact(d as CompactPayload, tabs)).ready.catch(() => {});
}
