// What the team-chat view's parts (timeline, composer, side panel, the
// invitation dialogs) share about the open room: which room it is, the rooms
// known, the user, and the members' names and presence. One object, owned by
// the view.
import { call } from "../data/api";
import { h } from "../core/dom";
import { avatarOf, presenceOf } from "./format";

export interface Room {
  id: string;
  name?: string;
  relay_url?: string;
  last_seq?: number;
  policy?: { assistant_read?: string };
}

export interface Me {
  user_id: string;
  profile: string;
  read_receipts: boolean;
  profile_set?: boolean;
}

export const errText = (e: unknown) => String((e as Error)?.message ?? e);

export function reportAnomaly(code: string, message: string): void {
  void call("diag.start", { type: "anomaly", code, message }).catch(() => {});
}

export class RoomState {
  /** The room open in the view ("" when none). */
  roomId = "";
  rooms: Room[] = [];
  me: Me = { user_id: "", profile: "", read_receipts: true };
  /** The open room's members' names as the page shows them, by user. */
  names = new Map<string, string>();
  presence = new Map<string, string>();
  lastOnline = new Map<string, number>();

  nameOf(userId: string): string {
    return this.names.get(userId) || "Nemo";
  }

  avatar(userId: string, now: number): HTMLElement {
    const a = avatarOf(this.names.get(userId) ?? "", userId);
    const state = presenceOf(this.presence.get(userId), this.lastOnline.get(userId) ?? 0, now);
    return h("span", { class: "tc-avatar c" + a.colour, "data-user": userId, "aria-hidden": "true" }, a.letter, h("span", { class: "tc-dot " + state }));
  }
}
