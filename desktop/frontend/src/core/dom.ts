// Small helpers for building elements without markup strings.

type Attrs = Record<string, string | number | boolean | null | undefined | EventListener>;
type Child = Node | string | null | undefined | false;

export function h<K extends keyof HTMLElementTagNameMap>(tag: K, attrs?: Attrs | null, ...children: Child[]): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === null || v === undefined || v === false) continue;
      if (k.startsWith("on") && typeof v === "function") el.addEventListener(k.slice(2), v as EventListener);
      else if (k === "class") el.className = String(v);
      else if (k === "text") el.textContent = String(v);
      else el.setAttribute(k, v === true ? "" : String(v));
    }
  }
  for (const c of children) if (c !== null && c !== undefined && c !== false) el.append(c);
  return el;
}

export function $(sel: string, root: ParentNode = document): HTMLElement | null {
  return root.querySelector(sel);
}

export function clear(el: Element): void {
  while (el.firstChild) el.firstChild.remove();
}

/**
 * Makes `nodes` the children of `el` in that order, moving only what is out of
 * place: children already where they belong are not touched, others are
 * removed, inserted or moved.
 */
export function placeChildren(el: Element, nodes: readonly Node[]): void {
  const wanted = new Set(nodes);
  for (const c of [...el.childNodes]) if (!wanted.has(c)) c.remove();
  let at = el.firstChild;
  for (const n of nodes) {
    if (n === at) at = at.nextSibling;
    else el.insertBefore(n, at);
  }
}

export const storage = {
  get(key: string): string | null {
    try {
      return localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key: string, value: string): void {
    try {
      localStorage.setItem(key, value);
    } catch {
      /* storage closed: the choice lives until reload */
    }
  },
  remove(key: string): void {
    try {
      localStorage.removeItem(key);
    } catch {
      /* ignore */
    }
  },
};

/**
 * Removes a floating menu at Escape or at a press outside it and `keep`; the
 * listeners start after the event that opened it.
 */
export function closeOnOutside(menu: HTMLElement, keep: readonly Node[] = []): void {
  const off = (e: Event) => {
    if (e instanceof KeyboardEvent) {
      if (e.key !== "Escape") return;
    } else if ([menu, ...keep].some((n) => n.contains(e.target as Node))) return;
    menu.remove();
    document.removeEventListener("pointerdown", off, true);
    document.removeEventListener("keydown", off, true);
  };
  setTimeout(() => {
    document.addEventListener("pointerdown", off, true);
    document.addEventListener("keydown", off, true);
  });
}
