// The shared page modules the panel uses, gathered in one place, plus the panel's
// hook onto the shared store.

import { useSyncExternalStore } from "react";
import { store, type Snapshot } from "../../bridge";

export {
  callCommand, callDirect, listenEvent, pickFolder, hideWindow, shellOp, inShell, store, ready, openPromises,
  TalkMemory, countNoun, fillText, T, shortcutLabel, DEFAULT_SHORTCUT,
} from "../../bridge";
export { askAgent, runId } from "../../agent/agent";
export type { TimelineEvent, Task, AnswerCard, SourceRef } from "../../bridge";
export {
  DeleteButton, DELETED_HOLD_MS, RollingNumber, AppLogo, AppMark, ChevronIcon, GearIcon, BackIcon, PlusIcon, Toggle,
  reducedMotion as reduceMotion,
} from "../../ui";

/** The shared store's current snapshot, redrawn on every change. */
export function useSnapshot(): Snapshot {
  return useSyncExternalStore(store.subscribe, store.get);
}
