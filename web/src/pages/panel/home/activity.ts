// The "Lately" groups of Home and the relative age of a time text.

import type { TimelineEvent } from "../shared";

/** Reads a store time: a text with "T" as it is, else the UTC form with a blank
 *  between date and time. NaN when unreadable. */
export function readTime(ts: string): number {
  const iso = ts.includes("T") ? ts : ts.replace(" ", "T") + "Z";
  return Date.parse(iso);
}

export function relativeAge(ts: string, now: number = Date.now()): string {
  const t = readTime(ts);
  if (Number.isNaN(t)) return "";
  const m = Math.round((now - t) / 60_000);
  if (m < 1) return "now";
  if (m < 60) return m + "m";
  if (m < 1440) return Math.round(m / 60) + "h";
  return Math.round(m / 1440) + "d";
}

export interface ActivityGroup {
  key: string;
  kind: string;
  project: string | null;
  text: string;
  ts: string;
  n: number;
}

/** Runs of events of one kind and project, newest first, at most six. */
export function activityGroups(events: readonly TimelineEvent[]): ActivityGroup[] {
  const groups: ActivityGroup[] = [];
  for (let i = events.length - 1; i >= 0; i--) {
    const e = events[i];
    const last = groups[groups.length - 1];
    if (last && last.kind === e.kind && last.project === e.project) {
      last.n += 1;
      continue;
    }
    if (groups.length === 6) break;
    groups.push({ key: e.id, kind: e.kind, project: e.project, text: e.text, ts: e.ts, n: 1 });
  }
  return groups;
}

/** How a run of several events of one kind reads: the count goes before the words. */
const RUN_WORDS: Record<string, string> = {
  question: "questions", claim: "claims", promise: "promises", answer: "answers", ask: "questions asked",
  commit: "commits", edit: "edits", open: "files opened", window: "window titles",
  call_start: "calls started", call_end: "calls ended", note: "notes", decision: "decisions", meeting: "meetings",
};

/** A group's line: its event's own text alone, or the count of its run in words a person reads. */
export function groupTitle(g: ActivityGroup): string {
  if (g.n > 1) return g.n + " " + (RUN_WORDS[g.kind] ?? g.kind.replace(/_/g, " ") + "s");
  return g.kind === "call_start" ? "Started a call" : g.text;
}

export function promisesLine(open: number): string {
  if (open === 0) return "No open promises";
  if (open === 1) return "1 promise open";
  return open + " promises open";
}

export function tallySources(sources: number): string {
  return sources === 1 ? "from 1 source" : "from " + sources + " sources";
}
