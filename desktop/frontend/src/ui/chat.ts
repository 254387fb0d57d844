// The chat area of the main window.
import { startChatView, type ChatApi } from "../chat/view";
import type { Shell } from "./shell";
import { showCard } from "./onboarding";

export type { ChatApi };

export function startChat(shell: Shell): ChatApi {
  return startChatView(shell, () => showCard(true));
}
