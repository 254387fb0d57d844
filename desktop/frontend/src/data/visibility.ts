import { callBound, onEvent } from "./bridge";

/**
 * What the page believes of its visibility, told to the program's window
 * guard: when the guard asks ("vis-probe", naming the window), and from then
 * on whenever it changes or the window takes the focus.
 */
let label = "";

function report(): void {
  if (!label) return;
  const state = document.visibilityState === "visible" ? "visible" : "hidden";
  callBound("ReportPageVisibility", [state, label]).catch(() => {});
}

export function startVisibilityReports(): void {
  onEvent("vis-probe", (data) => {
    const asked = (data as { label?: unknown } | null)?.label;
    if (typeof asked !== "string" || !/^[A-Za-z0-9_-]{1,32}$/.test(asked)) return;
    const first = !label;
    label = asked;
    report();
    if (first) {
      document.addEventListener("visibilitychange", report);
      window.addEventListener("focus", report);
    }
  });
}
