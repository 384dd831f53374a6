// Whether a promise caught in a call is really a task: during the call, and once for the calls before.
import { promiseCheck, store } from "../../../bridge";
import type { CallDetail } from "../../../bridge";
import { readKey, writeKey } from "../pageStorage";
import { bridgeCommands, type CallCommands } from "./callCommands";
import { speakerLabel } from "./liveState";

const PROMISES_CHECKED = "korvel.promises-checked-v1";

/** The service's verdict on a promise. */
export type PromiseVerdict = { promise: boolean; task: string };

/** The promise check: the service's verdict, or nothing on any failure. */
export async function checkPromise(context: string): Promise<PromiseVerdict | undefined> {
  try {
    return await promiseCheck(context);
  } catch {
    return undefined;
  }
}

/** The context the check reads: the last six segments as labelled lines, then the promise as the user's line. */
export function contextLines(segments: readonly { speaker: string; name?: string | null; text: string }[], promiseText: string): string {
  return [...segments.slice(-6).map((s) => speakerLabel(s) + ": " + s.text), "Me: " + promiseText].join("\n");
}

/** The one-time recheck of call promises after the page starts. */
export async function recheckCallPromises(
  commands: Pick<CallCommands, "promises" | "call_detail" | "promise_add" | "promise_dismiss"> = bridgeCommands,
  check: (context: string) => Promise<PromiseVerdict | undefined> = checkPromise,
): Promise<void> {
  if (readKey(PROMISES_CHECKED) !== null) return;
  const open = ((await commands.promises()) ?? []).filter((p) => p.status === "open" && p.sessionId);
  const details = new Map<string, CallDetail | undefined>();
  let checked = 0;
  for (const p of open) {
    if (!details.has(p.sessionId)) details.set(p.sessionId, await commands.call_detail({ id: p.sessionId }));
    const segs = (details.get(p.sessionId)?.segments ?? []).filter((s) => s.startMs <= p.atMs);
    const verdict = await check(contextLines(segs, p.text));
    if (!verdict) return; // runs again at the next start
    checked++;
    if (verdict.promise) await commands.promise_add({ id: p.id, text: verdict.task, dueAt: null, sessionId: p.sessionId });
    else await commands.promise_dismiss({ id: p.id });
  }
  writeKey(PROMISES_CHECKED, "1");
  if (checked > 0) await store.refreshPromises?.();
}
