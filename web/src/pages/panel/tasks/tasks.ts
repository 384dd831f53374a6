// Task rules of the Tasks view: order, the due part of the meta line, and the length limit.

import type { Task } from "../shared";

/** The application refuses a task text longer than this many UTF-8 bytes; the page
 *  counts the same way so a text the field accepts is never refused. */
export const TASK_TEXT_MAX_BYTES = 2000;

const encoder = new TextEncoder();

export function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

/** The longest start of text that fits in max UTF-8 bytes, cut between whole characters. */
export function clipUtf8(text: string, max: number = TASK_TEXT_MAX_BYTES): string {
  if (utf8Length(text) <= max) return text;
  let bytes = 0;
  let end = 0;
  for (const ch of text) {
    const n = utf8Length(ch);
    if (bytes + n > max) break;
    bytes += n;
    end += ch.length;
  }
  return text.slice(0, end);
}

function dueTime(t: Task): number {
  if (t.dueAt === undefined) return Infinity;
  const ms = Date.parse(t.dueAt);
  return Number.isNaN(ms) ? Infinity : ms;
}

/** Open tasks by due time, earliest first, undated last, ties in the store's order. */
export function openTasksByDue(tasks: readonly Task[]): Task[] {
  return tasks
    .map((t, i) => ({ t, i }))
    .filter((x) => x.t.status === "open")
    .sort((a, b) => {
      const da = dueTime(a.t);
      const db = dueTime(b.t);
      if (da !== db) return da < db ? -1 : 1;
      return a.i - b.i;
    })
    .map((x) => x.t);
}

export function duePart(dueAt: string | undefined, now: number = Date.now(), locale?: string): string {
  if (dueAt === undefined || dueAt === "") return "";
  const ms = Date.parse(dueAt);
  const word = !Number.isNaN(ms) && ms < now ? "Overdue" : "Due";
  const date = Number.isNaN(ms)
    ? dueAt
    : new Date(ms).toLocaleDateString(locale, { day: "numeric", month: "short", year: "numeric" });
  return word + " " + date;
}

export function taskMeta(t: Task, now: number = Date.now(), locale?: string): string {
  return [t.project ?? "", duePart(t.dueAt, now, locale)].filter((s) => s !== "").join(" · ");
}
