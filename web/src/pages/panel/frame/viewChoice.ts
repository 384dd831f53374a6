// Which view the panel shows, from the frame's state; the first rule that holds wins.

import { DEFAULT_SHORTCUT } from "../../../bridge/shortcut";

export type ViewKey = "home" | "prep" | "tasks" | "calls";
export type CallStatus = "idle" | "arming" | "live" | "ended";
export type Shown = "onboarding" | "settings" | "callSetup" | "liveCall" | "standup" | "tasks" | "calls" | "home";

export interface FrameState {
  onboarded: boolean;
  settingsOpen: boolean;
  status: CallStatus;
  view: ViewKey;
}

export function chooseView(s: FrameState): Shown {
  if (!s.onboarded) return "onboarding";
  // Settings before the call: opened during a call it shows over it, and Back returns to it.
  if (s.settingsOpen) return "settings";
  if (s.status === "arming") return "callSetup";
  if (s.status !== "idle") return "liveCall";
  if (s.view === "prep") return "standup";
  if (s.view === "tasks") return "tasks";
  if (s.view === "calls") return "calls";
  return "home";
}

/** Only the exact text "1" counts as onboarded; "true", "" or a missing key do not. */
export function isOnboarded(stored: string | null): boolean {
  return stored === "1";
}

/** The accelerator to re-apply at start, or null when the application's own default holds. */
export function hotkeyToApply(stored: string | null): string | null {
  return stored && stored !== DEFAULT_SHORTCUT ? stored : null;
}

interface CallListItem {
  id: string;
  when: string;
}

/** The call to open after "Done" on a kept call: the newest listed call when it began
 *  no earlier than a minute before the reported start, else null. */
export function finishedCallToOpen(list: unknown, startedAtMs: number): string | null {
  if (!Array.isArray(list) || list.length === 0) return null;
  const first = list[0] as Partial<CallListItem> | null;
  if (!first || typeof first.id !== "string" || typeof first.when !== "string") return null;
  const when = Date.parse(first.when);
  if (Number.isNaN(when) || when < startedAtMs - 60_000) return null;
  return first.id;
}
