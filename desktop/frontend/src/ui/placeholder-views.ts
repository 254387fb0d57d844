// Views whose full editors arrive later: each shows a calm empty state.
import { h } from "../core/dom";
import { icon } from "../core/icons";
import { t } from "../core/i18n";
import type { View } from "./tabs";

function emptyView(ic: string, title: string, text: string): View {
  return {
    init(host) {
      if (host.dataset.mounted === "1") return;
      host.append(h("div", { class: "empty-state" }, h("div", { class: "empty-icon" }, icon(ic, "ic big")), h("h2", { text: title }), h("p", { class: "muted", text })));
      host.dataset.mounted = "1";
    },
  };
}

export const placeholderViews: Record<string, View> = {
  EditorView: emptyView("doc", t("view.editor"), "Открытие и правка документов DOCX. " + t("view.placeholder")),
  ViewerView: emptyView("eye", t("view.viewer"), "Просмотр изображений и сканов. " + t("view.placeholder")),

};
