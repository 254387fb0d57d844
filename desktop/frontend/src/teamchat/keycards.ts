// Key cards: a decision card, bottom right of the window, whenever a member's
// key needs the user's judgement, and the same card opened from the view for
// a key already decided. Every card names its room.
import { call } from "../data/api";
import { h } from "../core/dom";
import { shownName } from "../core/invisible";
import { toast } from "../ui/dialogs";
import { keepClear, replaceFloating } from "../ui/clear-spot";
import type { HubNotice } from "./stream";
import { tcShared } from "./shared";
import { fingerprintLines } from "./format";

let cardBox: HTMLElement | null = null;
const cards = new Map<string, HTMLElement>();
/** Room names by id, as the last look at the rooms gave them. */
const roomNames = new Map<string, string>();

/** Keeps the names of the rooms just listed, for the cards to come. */
export function noteRoomNames(rooms: Array<{ id: string; name?: string }>): void {
  for (const r of rooms) roomNames.set(r.id, r.name ?? "");
}

/** The room's name for a card: known already, else asked for once the card is up. */
async function roomName(id: string): Promise<string> {
  if (!roomNames.has(id)) {
    try {
      noteRoomNames(((await call<Array<{ id: string; name?: string }>>("teamchat.rooms")) ?? []).filter((r) => r?.id));
    } catch {
      /* the card names the room once the list is readable */
    }
  }
  return shownName(roomNames.get(id)) || "без названия";
}

/** Notice kinds that bring up a key card. */
export const KEY_CARD_KINDS = new Set(["key_pending", "key_changed", "key_impersonation", "key_forged"]);

const cardKey = (n: HubNotice) => [n.room_id, n.user_id, n.kind].join("\u0000");

async function sha256Hex(b64: string): Promise<string | null> {
  try {
    const bin = atob(b64);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    const d = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
    return [...d].map((b) => b.toString(16).padStart(2, "0")).join("");
  } catch {
    return null;
  }
}

interface CardText {
  title: string;
  text: string;
}

function cardText(n: HubNotice, name: string): CardText {
  switch (n.kind) {
    case "key_pending":
      return {
        title: shownName(n.profile) ? shownName(n.profile) + " в комнате" : "Новый участник в комнате",
        text: "Принять участника? Пока вы не решите, сообщения между вами не доставляются.",
      };
    case "key_impersonation":
      return {
        title: "Возможная подмена имени",
        text: "Новый ключ представляется именем " + name + ", которое уже есть в комнате. Так выглядит подмена. Не доверяйте ключу, пока не сверите отпечаток с участником другим путём. Доверить — сообщения пойдут ему и от него; отклонить — ни того, ни другого.",
      };
    case "key_rejected":
      return { title: "Ключ отклонён", text: "Вы отклонили ключ участника " + name + ": сообщения ему и от него не доставляются. Решение можно изменить." };
    case "key_accepted":
      return { title: "Ключ принят", text: "Вы доверяете ключу участника " + name + ". Решение можно изменить." };
    case "key_forged":
      return {
        title: "Сервер обмена подделал ключ",
        text: "Сервер обмена прислал для участника " + name + " ключ, который участник не подписывал. Это подделка сервера, а не новый ключ участника: она не принята, сообщения по-прежнему шифруются ключом, которому вы доверяете.",
      };
    default:
      return {
        title: "Ключ участника изменился",
        text: "Участник " + name + " пришёл с другим ключом, чем раньше. Так выглядит подмена. Не доверяйте новому ключу, пока не решите сами. Доверить — сообщения пойдут ему и от него; отклонить — ни того, ни другого.",
      };
  }
}

/** Shows a key card; a second one for the same room, user and kind is not added. */
export function showKeyCard(n: HubNotice): void {
  if (!n.room_id || !n.user_id) return;
  const key = cardKey(n);
  if (cards.has(key)) return;
  if (!cardBox) {
    cardBox = h("div", { class: "tc-keycards", role: "region", "aria-label": "Решения о ключах" });
    document.body.append(cardBox);
  }
  const name = shownName(n.profile) || "без имени";
  const txt = cardText(n, name);
  const pending = n.kind === "key_pending";
  const forged = n.kind === "key_forged";
  const roomLine = h("div", { class: "tc-card-room small", text: "Комната: …" });
  const fpLine = h("div", { class: "tc-fp mono" }, h("span", { text: "Отпечаток ключа: " + fingerprintLines(n.fp).id }));
  const full = h("div", { class: "tc-fp-full mono small", hidden: true });
  const err = h("div", { class: "tc-card-err small", role: "alert" });
  const card = h(
    "div",
    { class: "tc-keycard", "data-kind": n.kind ?? "", "data-user": n.user_id, "data-room": n.room_id },
    h("h4", { text: txt.title }),
    h("p", { class: "small", text: txt.text }),
    roomLine,
    h("div", { class: "small", text: "Участник: " + name }),
    fpLine,
    full,
    err,
  );
  const remove = () => {
    card.remove();
    cards.delete(key);
    replaceFloating();
  };
  // A decision settles every card about this member's key in this room.
  const settle = () => {
    for (const [k, c] of cards) {
      if (c.dataset.room !== n.room_id || c.dataset.user !== n.user_id) continue;
      c.remove();
      cards.delete(k);
    }
  };
  const decide = async (accept: boolean) => {
    for (const b of card.querySelectorAll("button")) (b as HTMLButtonElement).disabled = true;
    try {
      await call("teamchat.keysDecision", { room_id: n.room_id, user_id: n.user_id, accept });
      settle();
      toast(accept ? "Ключ принят: сообщения пойдут участнику и от него" : "Ключ отклонён: сообщения участнику и от него не доставляются", "ok");
      tcShared.roomTouched(n.room_id!);
    } catch (e) {
      err.textContent = "";
      toast("Не удалось записать решение: " + String((e as Error)?.message ?? e), "error");
      for (const b of card.querySelectorAll("button")) (b as HTMLButtonElement).disabled = false;
    }
  };
  // A forgery leaves nothing to decide: the member's key stays the one trusted.
  const actions = forged
    ? [h("button", { class: "btn primary small", type: "button", text: "Понятно", onclick: remove })]
    : [
        h("button", { class: "btn ghost small", type: "button", text: pending ? "Не сейчас" : "Позже", onclick: remove }),
        h("button", { class: "btn small danger", type: "button", text: "Отклонить", onclick: () => void decide(false) }),
        h("button", { class: "btn primary small", type: "button", text: pending ? "Принять" : "Доверить ключу", onclick: () => void decide(true) }),
      ];
  card.append(h("div", { class: "dialog-actions" }, ...actions));
  cards.set(key, card);
  cardBox.append(card);
  keepClear(cardBox);
  void roomName(n.room_id).then((room) => (roomLine.textContent = "Комната: «" + room + "»"));
  // The whole fingerprint when the member's identity key is known.
  void call<Array<{ user_id: string; identity_pub?: string | null }>>("teamchat.members", { room_id: n.room_id })
    .then(async (list) => {
      const m = (list ?? []).find((x) => x.user_id === n.user_id);
      if (!m?.identity_pub) return;
      const hex = await sha256Hex(m.identity_pub);
      const lines = fingerprintLines(n.fp || hex?.slice(0, 16), hex);
      if (!lines.full) return;
      fpLine.firstChild!.textContent = "Отпечаток ключа: " + lines.id;
      full.textContent = "SHA-256: " + lines.full;
      full.hidden = false;
    })
    .catch(() => {});
}

/** Opens the card for a member's key by the state of its pin (from the view). */
export async function openDecision(roomId: string, userId: string): Promise<void> {
  let pins: Array<{ user_id: string; fp?: string; profile?: string; accepted?: boolean; rejected?: boolean }>;
  try {
    pins = (await call<typeof pins>("teamchat.keys", { room_id: roomId })) ?? [];
  } catch (e) {
    toast("Не удалось загрузить ключи: " + String((e as Error)?.message ?? e), "error");
    return;
  }
  const pin = pins.find((p) => p.user_id === userId);
  if (!pin) return;
  const kind = pin.rejected ? "key_rejected" : pin.accepted ? "key_accepted" : "key_pending";
  showKeyCard({ room_id: roomId, user_id: userId, kind, fp: pin.fp, profile: pin.profile });
}
