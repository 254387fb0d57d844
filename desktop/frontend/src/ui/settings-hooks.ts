// What the settings' sections need of the chat, filled by the page's boot.
// Kept apart from the sections so the boot does not load the settings' code.

export interface SectionHooks {
  /** Redraws the session list after a language change. */
  languageChanged(): void;
  /** Empties the chat after all sessions were deleted. */
  clearedAll(newId: string): void;
}

/** Filled by the page's boot with what the sections need of the chat. */
export const settingsHooks: SectionHooks & { keySaved(): void } = { languageChanged: () => {}, clearedAll: () => {}, keySaved: () => {} };
