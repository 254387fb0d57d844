// Making a room, inviting to it and joining one by an invitation: the
// team-chat view's dialogs for rooms that are not open yet.
import { call } from "../data/api";
import { h, clear } from "../core/dom";
import { shownName } from "../core/invisible";
import { toast } from "../ui/dialogs";
import { formDialog, infoDialog } from "./dialogs";
import { inviteMessage } from "./format";
import { errText, reportAnomaly, type Room, type RoomState } from "./room";

const INVITE_FILE_MAX = 8 * 1024;

export interface InviteHooks {
  /** A room made or joined here: the list has it and it is open. */
  opened(id: string): Promise<void>;
}

export async function newRoom(s: RoomState, hooks: InviteHooks): Promise<void> {
  let created: (Room & { relay_ok?: boolean }) | null = null;
  const ok = await formDialog({
    title: "Новая комната",
    fields: [
      { name: "name", placeholder: "название комнаты", value: "Наша комната", required: true },
      { name: "relay_url", placeholder: "адрес сервера обмена (wss://…)", behind: "Свой сервер обмена" },
    ],
    confirm: "Создать",
    submit: async (v) => {
      try {
        created = await call<Room & { relay_ok?: boolean }>("teamchat.createRoom", { name: v.name.trim(), relay_url: v.relay_url.trim() });
      } catch (e) {
        return "Не удалось создать комнату: " + errText(e);
      }
    },
  });
  const room = created as (Room & { relay_ok?: boolean }) | null;
  if (!ok || !room) return;
  await hooks.opened(room.id);
  if (!room.relay_url) {
    // No relay at all: the room lives on the local network, where an invitation lets others in.
    toast("Комната работает в локальной сети: войти в неё можно по приглашению, находясь в той же сети", "info", 6000);
    return;
  }
  if (room.relay_ok === false) {
    toast("Комната создана только на этом устройстве: сервер обмена недоступен, приглашение пока не отправить", "info", 6000);
    return;
  }
  toast("Комната создана", "ok");
  void showInvite(s);
}

export async function showInvite(s: RoomState): Promise<void> {
  if (!s.roomId) {
    await infoDialog("Пригласить", (close) => [h("p", { class: "muted", text: "Сначала выберите или создайте комнату." }), h("div", { class: "dialog-actions" }, h("button", { class: "btn primary", type: "button", text: "Понятно", onclick: close }))]);
    return;
  }
  const room = s.roomId;
  const name = shownName(s.rooms.find((r) => r.id === room)?.name);
  await infoDialog("Приглашение", (close) => {
    const body = h("div", { class: "tc-invite" }, h("p", { class: "muted", text: "Создаём приглашение…" }));
    const load = async () => {
      clear(body);
      body.append(h("p", { class: "muted", text: "Создаём приглашение…" }));
      let code: string;
      try {
        code = (await call<{ code: string }>("teamchat.invite", { room_id: room })).code;
      } catch (e) {
        const msg = errText(e);
        reportAnomaly("teamchat_invite", msg);
        clear(body);
        body.append(h("p", { class: "tc-dialog-err", role: "alert", text: msg.includes("relay недоступен") ? "Сервер обмена недоступен — приглашение не создано." : "Приглашение не создано." }), h("button", { class: "btn small", type: "button", text: "Повторить", onclick: () => void load() }));
        return;
      }
      const message = inviteMessage(name, code);
      const copy = (text: string, btn: HTMLButtonElement, label: string) => {
        const done = (ok: boolean) => (btn.textContent = ok ? "Скопировано" : "Не скопировано");
        const fallback = () => {
          const ta = h("textarea", {}) as HTMLTextAreaElement;
          ta.value = text;
          document.body.append(ta);
          ta.select();
          let ok = false;
          try {
            ok = document.execCommand("copy");
          } catch {
            ok = false;
          }
          ta.remove();
          done(ok);
        };
        if (navigator.clipboard?.writeText) navigator.clipboard.writeText(text).then(() => done(true), fallback);
        else fallback();
        setTimeout(() => (btn.textContent = label), 2500);
      };
      const copyAll = h("button", { class: "btn primary small tc-copy-all", type: "button", text: "Копировать сообщение" }) as HTMLButtonElement;
      copyAll.addEventListener("click", () => copy(message, copyAll, "Копировать сообщение"));
      const copyCode = h("button", { class: "btn small tc-copy-code", type: "button", text: "Копировать код" }) as HTMLButtonElement;
      copyCode.addEventListener("click", () => copy(code, copyCode, "Копировать код"));
      const save = h("button", {
        class: "btn small ghost",
        type: "button",
        text: "Сохранить файл",
        onclick: () => {
          const url = URL.createObjectURL(new Blob([code + "\n"], { type: "application/octet-stream" }));
          const a = h("a", { href: url, download: "quorel-join.quorel-invite" }) as HTMLAnchorElement;
          a.click();
          setTimeout(() => URL.revokeObjectURL(url), 10000);
        },
      });
      clear(body);
      const pre = h("textarea", { class: "field mono tc-invite-text", readonly: true, rows: 9 }) as HTMLTextAreaElement;
      pre.value = message;
      body.append(pre, h("div", { class: "dialog-actions" }, save, copyCode, copyAll));
    };
    void load();
    return [body, h("div", { class: "dialog-actions" }, h("button", { class: "btn ghost", type: "button", text: "Закрыть", onclick: close }))];
  });
}

export async function joinByCode(hooks: InviteHooks): Promise<void> {
  let joined: Room | null = null;
  const ok = await formDialog({
    title: "Войти по коду",
    text: "Вставьте код или всё сообщение-приглашение целиком.",
    fields: [{ name: "code", placeholder: "код приглашения", multiline: true, required: true }],
    confirm: "Войти",
    extra: (inputs, err) => {
      const pick = h("input", { type: "file", accept: ".quorel-invite,text/plain", hidden: true, class: "tc-invite-file" }) as HTMLInputElement;
      pick.addEventListener("change", async () => {
        const f = pick.files?.[0];
        pick.value = "";
        if (!f) return;
        if (f.size > INVITE_FILE_MAX) {
          err.textContent = "Файл приглашения больше 8 КБ — это не приглашение";
          return;
        }
        inputs.get("code")!.value = (await f.text()).trim();
      });
      return h("div", {}, pick, h("button", { class: "link small", type: "button", text: "Открыть файл приглашения", onclick: () => pick.click() }));
    },
    submit: async (v) => {
      try {
        joined = await call<Room>("teamchat.join", { code: v.code.trim() });
      } catch (e) {
        return "Не удалось войти: " + errText(e);
      }
    },
  });
  const room = joined as Room | null;
  if (!ok || !room) return;
  await hooks.opened(room.id);
  toast("Комната добавлена", "ok");
}
