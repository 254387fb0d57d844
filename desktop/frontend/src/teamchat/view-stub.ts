// The team-chat tab's stand-in until the view's own code is fetched on the
// tab's first show: the tab registry and the shell's room list talk to this,
// and it forwards to the view once loaded.
import type { View } from "../ui/tabs";
import { forgetRoomMarks } from "./unread";

type ViewModule = typeof import("./view");

let loading: Promise<ViewModule> | null = null;
let loaded: ViewModule | null = null;

function load(): Promise<ViewModule> {
  loading ??= import("./view").then(
    (m) => (loaded = m),
    (e) => {
      loading = null;
      throw e;
    },
  );
  return loading;
}

/** What the shell calls on the view; the actions fetch the view first. */
export const teamChat = {
  /** The room open in the view ("" before the view exists). */
  get roomId(): string {
    return loaded?.teamChat.roomId ?? "";
  },
  selectRoom: (id: string): Promise<void> => load().then((m) => m.teamChat.selectRoom(id)),
  forgetRoom(id: string): void {
    if (loaded) loaded.teamChat.forgetRoom(id);
    else forgetRoomMarks(id);
  },
  newRoom: (): Promise<void> => load().then((m) => m.teamChat.newRoom()),
  joinByCode: (): Promise<void> => load().then((m) => m.teamChat.joinByCode()),
  showInvite: (): Promise<void> => load().then((m) => m.teamChat.showInvite()),
};

/** The view object the tab registry mounts. */
export const teamChatView: View = {
  init(host) {
    void load().then((m) => {
      // The registry marked the host as mounted when this returned; the
      // view's own mark guards a second mount, not this deferred first one.
      delete host.dataset.mounted;
      m.teamChatView.init(host);
      if (!host.hidden) m.teamChatView.onactivate?.(host);
    });
  },
  onactivate(host) {
    loaded?.teamChatView.onactivate?.(host);
  },
};
