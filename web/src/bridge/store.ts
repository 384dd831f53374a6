// The timeline events and tasks that several views show, one snapshot per page.
// Every change makes a new snapshot object, so a view can tell a change by identity.
import { callCommand, callDirect, inShell } from "./bridge";
import type { Task, TimelineEvent as Event } from "./shapes";

export type Snapshot = { readonly events: Event[]; readonly promises: Task[] };
export type Stretch = { key: string | null; from: string; to: string; events: Event[] };
export type Kept = { calls: number; titles: number; files: number; commits: number; screenshots: number };

/** The largest gap between two events of one stretch: 20 minutes. */
export const GAP_MS = 1_200_000;

let snapshot: Snapshot = { events: [], promises: [] };
const subscribers = new Set<() => void>();
let load: Promise<void> | undefined;

function notify(events: Event[] = snapshot.events, promises: Task[] = snapshot.promises): void {
  snapshot = { events, promises };
  for (const fn of [...subscribers]) fn();
}

/** True when the date-time text falls on the same local calendar day as `day`. */
export function sameLocalDay(ts: string, day: Date): boolean {
  const d = new Date(ts);
  return (
    d.getFullYear() === day.getFullYear() && d.getMonth() === day.getMonth() && d.getDate() === day.getDate()
  );
}

async function loadAll(): Promise<void> {
  if (!inShell) return;
  const [events, promises] = await Promise.all([
    callCommand("timeline", { limit: 2000 }),
    callCommand("promises"),
  ]);
  // the bridge has checked both answers: only valid rows are left
  notify(events ?? [], promises ?? []);
}

/** Starts the page's one load of the timeline and the tasks; later calls give the same load. */
export function ready(): Promise<void> {
  load ??= loadAll();
  return load;
}

export const store = {
  get: (): Snapshot => snapshot,

  subscribe(fn: () => void): () => void {
    // a wrapper, so that one function subscribed twice is called twice and unsubscribed once
    const entry = () => fn();
    subscribers.add(entry);
    return () => void subscribers.delete(entry);
  },

  async refreshTimeline(): Promise<void> {
    if (!inShell) return;
    const answer = await callCommand("timeline", { limit: 2000 });
    if (answer !== undefined) notify(answer);
  },

  async refreshPromises(): Promise<void> {
    if (!inShell) return;
    const answer = await callCommand("promises");
    if (answer !== undefined) notify(undefined, answer);
  },

  /** Shows the task at once and stores it; a failed store removes it again (false). */
  async addPromise(task: Task): Promise<boolean> {
    if (task.text.trim() === "") return false;
    notify(undefined, [task, ...snapshot.promises]);
    if (!inShell) return true;
    // the time it was added keeps a new task first once the list is read again
    const answer = await callCommand("promise_add", { id: task.id, text: task.text, dueAt: task.dueAt ?? null, atMs: Math.round(task.atMs) });
    if (answer !== undefined) return true;
    notify(undefined, snapshot.promises.filter((p) => p.id !== task.id));
    return false;
  },

  async setPromiseDone(id: string, done: boolean): Promise<boolean> {
    if (inShell && (await callCommand("promise_done", { id, done })) === undefined) return false;
    const status = done ? "done" : "open";
    notify(undefined, snapshot.promises.map((p) => (p.id === id ? { ...p, status } : p)));
    return true;
  },

  async dismissPromise(id: string): Promise<boolean> {
    if (inShell && (await callCommand("promise_dismiss", { id })) === undefined) return false;
    notify(undefined, snapshot.promises.filter((p) => p.id !== id));
    return true;
  },

  /**
   * Forgets today in the application, then drops the day's events from the snapshot.
   * Gives the outcome: ok, or the command's own sentence so the page can show it. The
   * day removed is the day the application recorded (the local day of the moment it
   * answered), not the page's fixed date, so page and store agree about what is gone.
   */
  async forgetToday(): Promise<{ ok: true; day: Date } | { ok: false; error: string }> {
    if (inShell) {
      try {
        await callDirect("forget_today");
      } catch (e) {
        return { ok: false, error: e instanceof Error ? e.message : String(e) };
      }
    }
    const day = new Date();
    notify(snapshot.events.filter((e) => !sameLocalDay(e.ts, day)));
    return { ok: true, day };
  },
};

/** The tasks whose status is "open", in their order. */
export function openPromises(s: Snapshot = snapshot): Task[] {
  return s.promises.filter((p) => p.status === "open");
}

/** Stretches of one project with at most GAP_MS between neighbours, in time order. */
export function sessions(events: Event[]): Stretch[] {
  const out: Stretch[] = [];
  for (const e of events) {
    const last = out[out.length - 1];
    if (last && last.key === e.project && Date.parse(e.ts) - Date.parse(last.to) <= GAP_MS) {
      last.to = e.ts;
      last.events.push(e);
    } else {
      out.push({ key: e.project, from: e.ts, to: e.ts, events: [e] });
    }
  }
  return out;
}

/**
 * The file an edit event changed. A git edit's source is its commit (the ref is the
 * commit's hash, shared by every file of that commit), so its file is the path it
 * names, within its project; any other edit's source is the file itself.
 */
export function editedFile(e: Event): string {
  if (e.source.kind !== "git") return e.source.ref;
  const path = e.entities.find((x) => x.kind === "file")?.ref ?? e.text;
  return "git\0" + (e.project ?? "") + "\0" + path;
}

/** What was kept: calls, window titles, distinct edited files, commits; never screenshots. */
export function kept(events: Event[]): Kept {
  const count = (kind: string) => events.filter((e) => e.kind === kind).length;
  const files = new Set(events.filter((e) => e.kind === "edit").map(editedFile));
  return { calls: count("call_start"), titles: count("window"), files: files.size, commits: count("commit"), screenshots: 0 };
}
