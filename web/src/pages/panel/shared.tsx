// The shared page modules the panel uses, in one place.
// TEMPORARY stand-ins until the shared bridge, store and components are merged.

import { useEffect, useState, type ReactNode } from "react";
import { invoke, listen, shell } from "../../bridge/transport";

export interface SourceRef {
  kind: string;
  title: string;
  ref: string;
  updatedAt?: string;
}
export interface TimelineEvent {
  id: string;
  ts: string;
  kind: string;
  project: string | null;
  actor: string;
  text: string;
  entities: unknown[];
  source: SourceRef;
  sessionId?: string;
}
export interface TaskShape {
  id: string;
  sessionId: string;
  text: string;
  atMs: number;
  status: string;
  dueAt?: string;
  project?: string;
}
export interface AnswerCard {
  answer: string;
  sentences: { text: string; refs: string[] }[];
}

export const inShell = (): boolean => Boolean(window.webkit?.messageHandlers?.korvel ?? window.__korvelStandIn);

export async function callCommand(name: string, args?: Record<string, unknown>): Promise<unknown> {
  if (!inShell()) return undefined;
  try {
    return await invoke(name, args ?? {});
  } catch (e) {
    console.error("korvel: command " + name + " failed", e);
    return undefined;
  }
}
export const directCommand = (name: string, args?: Record<string, unknown>): Promise<unknown> => invoke(name, args ?? {});
export const listenEvent = (name: string, fn: (p: unknown) => void): (() => void) => (inShell() ? listen(name, fn) : () => {});
export async function pickFolder(): Promise<string | undefined> {
  if (!inShell()) return undefined;
  const p = await shell("dialog.openFolder").catch(() => null);
  return typeof p === "string" ? p : undefined;
}
export async function hideWindow(): Promise<void> {
  if (!inShell()) return;
  await shell("window.hide").catch((e) => console.error("korvel: hiding the panel failed", e));
}
export const shellOp = shell;

type Snap = { events: TimelineEvent[]; promises: TaskShape[] };
let snap: Snap = { events: [], promises: [] };
const subs = new Set<() => void>();
const notify = () => {
  snap = { ...snap };
  for (const f of [...subs]) f();
};
let loading: Promise<void> | null = null;
export const store = {
  get: () => snap,
  subscribe(f: () => void) {
    subs.add(f);
    return () => void subs.delete(f);
  },
  async refreshTimeline() {
    const a = await callCommand("timeline", { limit: 2000 });
    if (Array.isArray(a)) {
      snap.events = a as TimelineEvent[];
      notify();
    }
  },
  async refreshPromises() {
    const a = await callCommand("promises");
    if (Array.isArray(a)) {
      snap.promises = a as TaskShape[];
      notify();
    }
  },
  async addPromise(p: TaskShape): Promise<boolean> {
    if (!p.text.trim()) return false;
    snap.promises = [p, ...snap.promises];
    notify();
    if (!inShell()) return true;
    const a = await callCommand("promise_add", { id: p.id, text: p.text, dueAt: p.dueAt ?? null });
    if (a != null) return true;
    snap.promises = snap.promises.filter((x) => x.id !== p.id);
    notify();
    return false;
  },
  async setPromiseDone(id: string, done: boolean): Promise<boolean> {
    if (inShell() && (await callCommand("promise_done", { id, done })) == null) return false;
    snap.promises = snap.promises.map((t) => (t.id === id ? { ...t, status: done ? "done" : "open" } : t));
    notify();
    return true;
  },
  async dismissPromise(id: string): Promise<boolean> {
    if (inShell() && (await callCommand("promise_dismiss", { id })) == null) return false;
    snap.promises = snap.promises.filter((t) => t.id !== id);
    notify();
    return true;
  },
};
export function ready(): Promise<void> {
  loading ??= Promise.all([store.refreshTimeline(), store.refreshPromises()]).then(() => {});
  return loading;
}
export const openPromises = (s: Snap = snap) => s.promises.filter((t) => t.status === "open");
export const TalkMemory = {
  clear() {
    for (let i = localStorage.length - 1; i >= 0; i--) {
      const k = localStorage.key(i);
      if (k?.startsWith("korvel.talk.")) localStorage.removeItem(k);
    }
  },
};
export const countNoun = (n: number, noun: string) => n + " " + noun + (n === 1 ? "" : "s");
export async function askAgent(_q: string, _o: { focus?: string; onStep?: (t: string) => void }): Promise<AnswerCard> {
  throw new Error("no agent");
}
export const DELETED_HOLD_MS = 1400;
export const reduceMotion = (): boolean => window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;

export function DeleteButton(p: { onConfirm: () => void; label: string; tone?: "bad" | "acc"; reveal?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <span className={"del tone-" + (p.tone ?? "bad")}>
      <button aria-label={p.label} aria-expanded={open} onClick={() => setOpen(!open)}>🗑</button>
      {open && (
        <>
          <button aria-label="Delete" onClick={() => { setOpen(false); p.onConfirm(); }}>✓</button>
          <button aria-label="Keep" onClick={() => setOpen(false)}>✕</button>
        </>
      )}
    </span>
  );
}
export const RollingNumber = ({ n }: { n: number }) => <span>{Math.max(0, Math.round(n)).toLocaleString("en-US")}</span>;
export const AppLogo = ({ height }: { height: number }) => <img src="/logo.png" alt="Korvel" style={{ height }} />;
export const AppMark = ({ size }: { size: number }) => <img src="/mark.png" alt="" style={{ width: size, height: size }} />;
const Icon = ({ d, size = 16 }: { d: string; size?: number }) => (
  <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true"><path d={d} /></svg>
);
export const ChevronIcon = () => <Icon d="M9 6l6 6-6 6" size={14} />;
export const GearIcon = () => <Icon d="M12 9a3 3 0 100 6 3 3 0 000-6z" size={17} />;
export const BackIcon = () => <Icon d="M15 6l-6 6 6 6" size={17} />;
export const PlusIcon = () => <Icon d="M12 5v14M5 12h14" />;
export function Toggle(p: { label: string; on: boolean; onChange: (v: boolean) => void; compact?: boolean }) {
  return <button aria-pressed={p.on} aria-label={p.label} onClick={() => p.onChange(!p.on)}>{p.on ? "on" : "off"}</button>;
}
export function useSnapshot(): Snap {
  const [s, setS] = useState(store.get());
  useEffect(() => store.subscribe(() => setS(store.get())), []);
  return s;
}
export type Children = { children?: ReactNode };
