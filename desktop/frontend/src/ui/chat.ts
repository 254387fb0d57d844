// The chat area: the conversation of the shown session and the composer.
import { call } from "../data/api";
import { h } from "../core/dom";
import { icon } from "../core/icons";
import { t } from "../core/i18n";
import { state } from "../core/state";
import type { Shell } from "./shell";

export interface ChatApi {
  newSession(): Promise<void>;
  openSession(id: string): Promise<void>;
  refreshProviders(): void;
}

export function startChat(shell: Shell): ChatApi {
  shell.chat.append(
    h("div", { class: "empty-state chat-empty" }, h("div", { class: "empty-icon" }, icon("spark", "ic big")), h("h2", { text: t("chat.empty.title") }), h("p", { class: "muted", text: t("chat.empty.text") })),
  );
  const input = h("textarea", { id: "composer-input", class: "composer-input", rows: "1", placeholder: t("composer.placeholder"), "aria-label": "Сообщение" });
  shell.inputArea.append(h("div", { class: "composer" }, input, h("button", { class: "btn primary send-btn", type: "button", "aria-label": t("composer.send"), title: t("composer.send") }, icon("send"))));
  return {
    async newSession() {
      const s = await call<{ id: string; name?: string }>("sessions.create", {});
      state.sessionId = s.id;
      state.sessionName = s.name ?? "";
      await shell.refreshSessions();
    },
    async openSession(id) {
      state.sessionId = id;
      await shell.refreshSessions();
    },
    refreshProviders() {},
  };
}
