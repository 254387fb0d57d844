// Page-wide state shared by the views.
import { shownName } from "./invisible";

export interface SessionSummary {
  id: string;
  name?: string;
  title?: string;
  parent_id?: string;
  archived?: boolean;
  created_at?: string;
  updated_at?: string;
  message_count?: number;
}

type Listener = () => void;

export const state = {
  windowKind: "main" as "main" | "welcome",
  fx: "full",
  sessionId: "",
  sessionName: "",
  keyConfigured: null as boolean | null,
  localModel: false,
  displayMode: "dev",
  /** Names of sessions as the last lists gave them. */
  sessionNames: new Map<string, string>(),
  listeners: new Set<Listener>(),
};

/** A session's name as the lists show it: a title the model wrote is a name from outside. */
export function sessionLabel(s: { id: string; name?: string; title?: string }): string {
  return shownName(s.name || s.title || "").trim() || s.id.slice(0, 8);
}

export function onStateChange(fn: Listener): void {
  state.listeners.add(fn);
}

export function notifyState(): void {
  for (const fn of [...state.listeners]) {
    try {
      fn();
    } catch (e) {
      console.error("[state] listener failed", e);
    }
  }
}
