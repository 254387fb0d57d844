// The editor tab's stand-in until the editor's own code is fetched on its
// first show: calls made before then are replayed in order.
import type { View } from "./tabs";
import type { EditorDocument } from "./editor-view";

type EditorModule = typeof import("./editor-view");

let loading: Promise<EditorModule> | null = null;
let loaded: EditorModule | null = null;
let pending: EditorDocument | null = null;

function load(): Promise<EditorModule> {
  loading ??= import("./editor-view").then((m) => {
    loaded = m;
    if (pending) m.documentEditor.load(pending);
    pending = null;
    return m;
  });
  return loading;
}

/** Forwards the view contract to the real editor once it is loaded. */
export const editorView: View & { module(): Promise<EditorModule> } = {
  module: load,
  init(host, ctx) {
    void load().then((m) => {
      m.documentEditor.init(host, ctx);
      if (!host.hidden) m.documentEditor.onactivate();
    });
  },
  onactivate() {
    if (loaded) loaded.documentEditor.onactivate();
  },
  ondeactivate() {
    loaded?.documentEditor.ondeactivate();
  },
  serialize() {
    return loaded ? loaded.documentEditor.serialize() : (pending ?? undefined);
  },
  restore(state) {
    if (loaded) loaded.documentEditor.restore(state);
    else pending = state as EditorDocument;
  },
  unmount() {
    loaded?.documentEditor.unmount();
  },
};

/** Opens the editor tab with a Markdown document. */
export function openInEditor(doc: EditorDocument): boolean {
  const tabs = window.quorel?.tabs as { activate?: (id: string, ctx?: unknown) => boolean } | undefined;
  if (loaded) loaded.documentEditor.load(doc);
  else pending = doc;
  return tabs?.activate?.("editor", doc) ?? false;
}
