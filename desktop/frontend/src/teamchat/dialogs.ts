// The team-chat view's dialogs: a form and a notice, one open at a time.
import { h } from "../core/dom";
import { modal } from "../ui/dialogs";

export interface Field {
  name: string;
  placeholder: string;
  value?: string;
  multiline?: boolean;
  required?: boolean;
  /** Shown only after a link with this text is pressed. */
  behind?: string;
}

let dialogOpen = false;

/**
 * A form dialog. `submit` answers an error text to keep the dialog open, or
 * nothing to close it. Enter confirms (not in a multi-line field).
 */
export async function formDialog(o: { title: string; text?: string; fields: Field[]; confirm: string; extra?: (inputs: Map<string, HTMLInputElement | HTMLTextAreaElement>, err: HTMLElement) => Node | null; submit: (v: Record<string, string>) => Promise<string | void> }): Promise<boolean> {
  if (dialogOpen) return false;
  dialogOpen = true;
  try {
    const r = await modal((close) => {
      const inputs = new Map<string, HTMLInputElement | HTMLTextAreaElement>();
      const err = h("div", { class: "tc-dialog-err small", role: "alert" });
      const confirmBtn = h("button", { class: "btn primary", type: "button", text: o.confirm }) as HTMLButtonElement;
      const go = async () => {
        const values: Record<string, string> = {};
        for (const f of o.fields) {
          const v = inputs.get(f.name)!.value;
          if (f.required && !v.trim()) {
            err.textContent = "Заполните " + f.placeholder;
            return;
          }
          values[f.name] = v;
        }
        confirmBtn.disabled = true;
        err.textContent = "";
        try {
          const bad = await o.submit(values);
          if (bad) err.textContent = bad;
          else close(true);
        } finally {
          confirmBtn.disabled = false;
        }
      };
      confirmBtn.addEventListener("click", () => void go());
      const rows: Node[] = [];
      for (const f of o.fields) {
        const el = f.multiline ? (h("textarea", { class: "field tc-multi", placeholder: f.placeholder, rows: 5, name: f.name }) as HTMLTextAreaElement) : (h("input", { class: "field", type: "text", placeholder: f.placeholder, name: f.name }) as HTMLInputElement);
        el.value = f.value ?? "";
        if (!f.multiline)
          el.addEventListener("keydown", (e) => {
            if ((e as KeyboardEvent).key === "Enter") {
              e.preventDefault();
              void go();
            }
          });
        inputs.set(f.name, el);
        if (f.behind) {
          const wrap = h("div", { hidden: true }, el);
          const link = h("button", { class: "link small", type: "button", text: f.behind, onclick: () => ((wrap.hidden = false), (link.hidden = true), el.focus()) });
          rows.push(link, wrap);
        } else rows.push(el);
      }
      return h(
        "div",
        { class: "dialog tc-dialog", role: "dialog", "aria-modal": "true" },
        h("h3", { text: o.title }),
        o.text ? h("p", { class: "muted small", text: o.text }) : null,
        ...rows,
        o.extra ? o.extra(inputs, err) : null,
        err,
        h("div", { class: "dialog-actions" }, h("button", { class: "btn ghost", type: "button", text: "Отмена", onclick: () => close(false) }), confirmBtn),
      );
    });
    return r === true;
  } finally {
    dialogOpen = false;
  }
}

export async function infoDialog(title: string, build: (close: () => void) => Node[]): Promise<void> {
  if (dialogOpen) return;
  dialogOpen = true;
  try {
    await modal((close) => h("div", { class: "dialog tc-dialog", role: "dialog", "aria-modal": "true" }, h("h3", { text: title }), ...build(() => close(undefined))));
  } finally {
    dialogOpen = false;
  }
}
