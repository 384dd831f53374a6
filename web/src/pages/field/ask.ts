// The quick-ask page's logic: date words, terms found in a question, routing, filing a
// task the user says they owe, suggestions and the fallback card.
import { callCommand, inShell } from "../../bridge/bridge";
import type { AnswerCard, Entity, TimelineEvent, Task } from "../../bridge/shapes";
import { openPromises, sameLocalDay, sessions, store, type Snapshot } from "../../bridge/store";
import { localDate } from "../../bridge/talk";
import { T } from "../../bridge/texts";
import type { Evidence } from "../../agent/agent";

export type Term = { text: string; kind: Entity["kind"]; ref: string };
export type Filed = { kind: "filed"; text: string; dueAt?: string };
export type Result = { kind: "answer"; answer: AnswerCard } | Filed;

const WEEKDAYS = ["sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"];

function addDays(t: Date, n: number): Date {
  return new Date(t.getFullYear(), t.getMonth(), t.getDate() + n);
}

/** today, tomorrow, yesterday and the next of each weekday (1 to 7 days ahead) as date terms. */
export function dateWords(t: Date): Term[] {
  const words: Term[] = [
    { text: "today", kind: "date", ref: localDate(t) },
    { text: "tomorrow", kind: "date", ref: localDate(addDays(t, 1)) },
    { text: "yesterday", kind: "date", ref: localDate(addDays(t, -1)) },
  ];
  WEEKDAYS.forEach((name, wd) => {
    const ahead = ((wd - t.getDay() + 7) % 7) || 7;
    words.push({ text: name, kind: "date", ref: localDate(addDays(t, ahead)) });
  });
  return words;
}

/** The terms found in a text: longest first, one per ref, never inside a span already taken. */
export function findTerms(text: string, terms: Term[]): Entity[] {
  const lower = text.toLowerCase();
  const taken: Entity[] = [];
  const refs = new Set<string>();
  for (const term of [...terms].sort((a, b) => b.text.length - a.text.length)) {
    const needle = term.text.toLowerCase();
    if (needle === "") continue;
    const start = lower.indexOf(needle);
    if (start < 0 || refs.has(term.ref)) continue;
    if (taken.some((e) => start >= e.start && start < e.end)) continue;
    refs.add(term.ref);
    taken.push({ kind: term.kind, ref: term.ref, text: text.slice(start, start + needle.length), start, end: start + needle.length });
  }
  return taken.sort((a, b) => a.start - b.start);
}

/** A few terms for a page run outside the application (development in a plain browser). */
const DEV_TERMS: Term[] = [
  { text: "atlas", kind: "project", ref: "project:atlas" },
  { text: "Ana Reyes", kind: "person", ref: "person:ana-reyes" },
  { text: "main", kind: "branch", ref: "branch:main" },
];

/** The known terms of a question (the application's dictionary) and its date words, by start. */
export async function scanQuestion(q: string, t: Date): Promise<Entity[]> {
  const known = inShell ? ((await callCommand("scan", { text: q })) ?? []) : findTerms(q, DEV_TERMS);
  return [...known, ...findTerms(q, dateWords(t))].sort((a, b) => a.start - b.start);
}

/** The project a question is about: a project term, else the project of the newest event naming its branch or file. */
export function projectOf(entities: Entity[], events: TimelineEvent[] = store.get().events): string | undefined {
  const project = entities.find((e) => e.kind === "project");
  if (project) return project.ref.replace(/^project:/, "");
  const thing = entities.find((e) => e.kind === "branch" || e.kind === "file");
  if (!thing) return undefined;
  for (let i = events.length - 1; i >= 0; i--)
    if (events[i].entities.some((e) => e.ref === thing.ref)) return events[i].project ?? undefined;
  return undefined;
}

const OWE = /^(note that i owe|i owe|owe|remind me)\b/i;

/** True when the question files a task instead of asking. */
export function isOwed(q: string): boolean {
  return OWE.test(q.trim());
}

/** Files the task a question says the user owes; it shows at once and is stored by the application. */
export async function fileOwedTask(q: string, entities: Entity[], now = new Date()): Promise<Filed> {
  const text = q.trim().replace(OWE, "").replace(/^\s*(that\s+)?/i, "").trim();
  const date = entities.find((e) => e.kind === "date");
  const dueAt = date ? /\d{4}-\d{2}-\d{2}/.exec(date.ref)?.[0] : undefined;
  const task: Task = { id: "p-" + now.getTime(), sessionId: "", text, atMs: now.getTime(), status: "open" };
  if (dueAt) task.dueAt = dueAt;
  await store.addPromise(task);
  return dueAt ? { kind: "filed", text, dueAt } : { kind: "filed", text };
}

/** Up to four suggested questions from the store, in a fixed order. */
export function askSuggestions(s: Snapshot, t: Date, woke: boolean): string[] {
  const out: string[] = [];
  const newest = s.events[s.events.length - 1];
  if (newest && (newest.kind === "call_end" || woke || t.getTime() - Date.parse(newest.ts) >= 1_200_000)) out.push("Where was I?");
  const named = sessions(s.events).filter((st) => st.key);
  if (named.length) out.push("What was I doing on " + named[named.length - 1].key + "?");
  if (s.events.some((e) => sameLocalDay(e.ts, t))) out.push("What did I do today?");
  if (openPromises(s).length) out.push("What do I owe?");
  return out;
}

/** The card shown when the agent could not answer. */
export function fallbackCard(q: string, message: string): AnswerCard {
  return {
    id: "a-" + Date.now(),
    sessionId: "",
    status: "ready",
    createdAt: new Date().toISOString(),
    question: q,
    topic: q.slice(0, 40),
    answer: message,
    sentences: [],
    sources: [],
    confidence: "unsure",
    how: { entities: [], sources: [], events: [], dropped: 0, model: null },
  };
}

/** The card of a spoken answer: one sentence citing the first 8 items the tools found. */
export function voiceCard(question: string, text: string, found: Evidence[], model: string | null): AnswerCard {
  const now = new Date();
  const sources = found
    .map((f) => f.source)
    .filter((s): s is NonNullable<Evidence["source"]> => s !== undefined)
    .filter((s, i, all) => all.findIndex((o) => o.ref === s.ref) === i);
  return {
    id: "v-" + now.getTime(),
    sessionId: "",
    status: "ready",
    createdAt: now.toISOString(),
    question,
    topic: question !== "" ? question : T.fieldName,
    answer: text,
    sentences: text !== "" ? [{ text, refs: found.slice(0, 8).map((f) => f.id) }] : [],
    sources,
    confidence: "likely",
    how: { entities: [], sources: [...new Set(sources.map((s) => s.kind))], events: found.map((f) => f.id), dropped: 0, model },
  };
}

/** "18 Dec" for 2026-12-18, the calendar day as written (no time-zone shift). */
export function dueText(ymd: string): string {
  const [y, m, d] = ymd.split("-").map(Number);
  return new Date(y, m - 1, d).toLocaleDateString("en-GB", { day: "numeric", month: "short" });
}
