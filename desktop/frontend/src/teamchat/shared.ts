// What the team-chat view, the unread counter and the shell's chrome share:
// the open room, whether it is in sight, and the hooks each side installs.
import type { HubNotice } from "./stream";

export const tcShared = {
  /** The room open in the view ("" when none). */
  openRoom: "",
  /** Whether the team-chat tab is the active one. */
  tabActive: (): boolean => false,
  /** Asks the unread counter for a refresh (after 400 ms of quiet). */
  scheduleRefresh: (): void => {},
  /** Shows a key card for a notice or a decision opened from the view. */
  openKeyCard: (_n: HubNotice): void => {},
  /** Redraws the side panel's room list and the module bar. */
  roomsChanged: (): void => {},
  /** Marks a room in the side panel. */
  highlightRoom: (_id: string): void => {},
  /** The room was decided about or changed: the view refetches it when open. */
  roomTouched: (_id: string): void => {},
  /** The unread counts by room, as last drawn. */
  counts: new Map<string, number>(),
};

/** The room is in sight: the tab active, the room open, the window shown. */
export function roomVisible(id: string): boolean {
  return !!id && tcShared.openRoom === id && tcShared.tabActive() && document.visibilityState !== "hidden";
}
