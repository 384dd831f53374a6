// The shared page modules the panel uses, gathered in one place, plus the panel's
// hook onto the shared store.

import { useSyncExternalStore } from "react";
import { store, type Snapshot } from "../../bridge";
import type { AnswerCard } from "../../bridge";

export {
  callCommand, callDirect, listenEvent, pickFolder, hideWindow, shellOp, inShell, store, ready, openPromises,
  TalkMemory, countNoun, fillText, T,
} from "../../bridge";
export type { TimelineEvent, Task as TaskShape, AnswerCard, SourceRef } from "../../bridge";
export {
  DeleteButton, DELETED_HOLD_MS, RollingNumber, AppLogo, AppMark, ChevronIcon, GearIcon, BackIcon, PlusIcon, Toggle,
  reducedMotion as reduceMotion,
} from "../../ui";

/** The shared store's current snapshot, redrawn on every change. */
export function useSnapshot(): Snapshot {
  return useSyncExternalStore(store.subscribe, store.get);
}

/** The answering agent's run, until the shared agent module is in the tree: it fails,
 *  and the standup shows its fallback answer. */
export async function askAgent(_question: string, _opts: { focus?: string; onStep?: (text: string) => void }): Promise<AnswerCard> {
  throw new Error("The answering agent is not available.");
}
