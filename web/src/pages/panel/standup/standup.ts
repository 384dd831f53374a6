// The standup brief: projects with recent work, the work items of a project, and the copied text.

import type { Task, TimelineEvent } from "../shared";
import { readTime } from "../home/activity";

export const ALL_PROJECTS = "__all_projects__";
const WORK_KINDS = new Set(["commit", "edit", "note", "decision"]);
const WEEK_MS = 604_800_000;
const NOISE = ["stop hook", "mem_recall", "mem_write", "before you wrap up", "tool call", "system prompt"];

export interface WorkItem {
  id: string;
  project: string;
  text: string;
  source: string;
  date: string;
}

function timeOrOldest(ts: string): number {
  const t = readTime(ts);
  return Number.isNaN(t) ? -Infinity : t;
}

/** Projects with work events, newest work first. */
export function standupProjects(events: readonly TimelineEvent[]): string[] {
  const newest = new Map<string, number>();
  for (const e of events) {
    if (e.project === null || !WORK_KINDS.has(e.kind)) continue;
    const t = timeOrOldest(e.ts);
    const seen = newest.get(e.project);
    if (seen === undefined || t > seen) newest.set(e.project, t);
  }
  return [...newest.entries()].sort((a, b) => b[1] - a[1]).map(([p]) => p);
}

export function defaultProject(projects: readonly string[]): string {
  if (projects.length === 0) return "";
  return projects.length >= 2 ? ALL_PROJECTS : projects[0];
}

function isCandidate(e: TimelineEvent, p: string, now: number): boolean {
  if (e.project !== p || e.actor !== "me" || !WORK_KINDS.has(e.kind)) return false;
  const t = readTime(e.ts);
  if (Number.isNaN(t) || t < now - WEEK_MS || t > now) return false;
  if (e.text.trim().length <= 3 || e.text.trimStart().startsWith("<")) return false;
  const lower = e.text.toLowerCase();
  return !NOISE.some((n) => lower.includes(n));
}

function itemSource(e: TimelineEvent): string {
  if (e.kind === "commit") return "";
  const title = (e.source.title || e.source.kind).replace(/\\/g, "/");
  return title.slice(title.lastIndexOf("/") + 1) || e.source.kind;
}

export function shortDay(ts: string, locale?: string): string {
  return new Date(readTime(ts)).toLocaleDateString(locale, { day: "numeric", month: "short" });
}

export function workItems(events: readonly TimelineEvent[], p: string, now: number, locale?: string): WorkItem[] {
  const candidates = events.filter((e) => isCandidate(e, p, now));
  const commits = candidates.filter((e) => e.kind === "commit");
  const used = commits.length > 0 ? commits : candidates.filter((e) => e.kind === "note" || e.kind === "decision");
  const newestFirst = used
    .map((e, i) => ({ e, i, t: readTime(e.ts) }))
    .sort((a, b) => b.t - a.t || b.i - a.i)
    .map((x) => x.e);
  const seen = new Set<string>();
  const items: WorkItem[] = [];
  for (const e of newestFirst) {
    const key = e.text.trim().toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    items.push({ id: e.id, project: p, text: e.text.trim(), source: itemSource(e), date: shortDay(e.ts, locale) });
    if (items.length === 3) break;
  }
  return items;
}

export function allProjectItems(events: readonly TimelineEvent[], projects: readonly string[], now: number, locale?: string): WorkItem[] {
  return projects.flatMap((p) => workItems(events, p, now, locale).slice(0, 2)).slice(0, 8);
}

export function itemsFor(events: readonly TimelineEvent[], chosen: string, projects: readonly string[], now: number, locale?: string): WorkItem[] {
  if (!chosen) return [];
  return chosen === ALL_PROJECTS ? allProjectItems(events, projects, now, locale) : workItems(events, chosen, now, locale);
}

export function planKey(project: string): string {
  return "korvel.plan." + project;
}

export function blockersKey(project: string): string {
  return "korvel.blockers." + project;
}

export interface BriefInput {
  chosen: string;
  items: readonly WorkItem[];
  sentences: readonly string[];
  plan: string;
  blockers: string;
  openTasks: readonly Task[];
}

export function briefLabel(chosen: string): string {
  if (chosen === ALL_PROJECTS) return "All projects";
  return chosen || "No project";
}

/** The open tasks that the copied brief lists: the first 3, only in the all-projects brief made from the work items. */
export function briefOpenTasks(b: BriefInput): readonly Task[] {
  return b.chosen === ALL_PROJECTS && b.sentences.length === 0 ? b.openTasks.slice(0, 3) : [];
}

/** The line under the plan that says which open tasks the copied brief carries; empty when it carries none. */
export function openTasksHint(b: BriefInput): string {
  const listed = briefOpenTasks(b).length;
  if (listed === 0) return "";
  if (b.openTasks.length > listed) return `Your ${listed} newest open tasks are included in the copied brief.`;
  return listed === 1 ? "Your open task is included in the copied brief." : `Your ${listed} open tasks are included in the copied brief.`;
}

/** The plain text that "Copy standup brief" puts on the clipboard. */
export function standupBrief(b: BriefInput): string {
  const all = b.chosen === ALL_PROJECTS;
  const plan = b.plan.trim();
  const blockers = b.blockers.trim();
  const lines = ["Standup · " + briefLabel(b.chosen)];
  if (b.sentences.length > 0) {
    for (const s of b.sentences) lines.push("• " + s);
    if (plan) lines.push("Next: " + plan);
    if (blockers) lines.push("Blocked: " + blockers);
    return lines.join("\n");
  }
  const period = all ? "last 7 days" : b.items[0]?.date ?? "no recent activity";
  lines.push("Done (" + period + "):");
  for (const it of b.items) {
    lines.push("• " + (all ? it.project + ": " : "") + it.text + (it.source ? " (" + it.source + ")" : ""));
  }
  if (b.items.length === 0) lines.push("• No project activity found in the last 7 days.");
  lines.push("Next:");
  lines.push("• " + (plan || "Add your plan before the call."));
  lines.push("Blocked: " + (blockers || "Not recorded. Confirm before sharing."));
  const tasks = briefOpenTasks(b);
  if (tasks.length > 0) {
    lines.push("Open commitments:");
    for (const t of tasks) lines.push("• " + t.text);
  }
  return lines.join("\n");
}

export function standupQuestion(chosen: string): string {
  const scope = chosen === ALL_PROJECTS ? "each of my projects, one project at a time" : chosen;
  return "Write my standup for " + scope + ": what I did yesterday and today, what is next, and anything blocking. Only my own work.";
}
