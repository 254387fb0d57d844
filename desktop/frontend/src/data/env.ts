// Where the page runs: inside the desktop program, against a web server that
// offers the same routes, or opened from disk with no back end.

export type Env = "desktop" | "web" | "preview";

export const DESKTOP_MARKER = "quorel-desktop";

export interface BridgeGlobal {
  token?: string;
  window?: string;
}

declare global {
  interface Window {
    __QUOREL_BRIDGE__?: BridgeGlobal;
  }
}

export function detectEnv(loc: { protocol: string; origin: string; search: string }, hasRuntime: boolean): Env {
  const q = new URLSearchParams(loc.search);
  if (q.get("env") === DESKTOP_MARKER || hasRuntime) return "desktop";
  if (loc.protocol === "file:" || loc.origin === "null") return "preview";
  return "web";
}

/** The window the page is shown in: "welcome" or "main". */
export function windowKind(search: string, bridge?: BridgeGlobal): "welcome" | "main" {
  const q = new URLSearchParams(search);
  const v = q.get("window") || q.get("view") || bridge?.window || "main";
  return v === "welcome" ? "welcome" : "main";
}

/** Whether the program serves the page to a browser (no window of its own around it). */
export function browserFrame(search: string): boolean {
  return new URLSearchParams(search).get("frame") === "browser";
}
