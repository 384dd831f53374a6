// The shared store shows a new task before the application has stored it, and takes it
// back when the store refuses it. The panel shows a task only once the store has answered:
// ids being added are held here and left out of every list the panel draws.

import { useSyncExternalStore } from "react";
import { store, useSnapshot, type Task } from "../shared";

let pending: ReadonlySet<string> = new Set();
const subs = new Set<() => void>();

function setPending(next: ReadonlySet<string>): void {
  pending = next;
  for (const fn of [...subs]) fn();
}

/** Adds a task through the shared store; it is listed only after the answer. */
export async function addStoredTask(task: Task): Promise<boolean> {
  setPending(new Set([...pending, task.id]));
  try {
    return await store.addPromise(task);
  } finally {
    const next = new Set(pending);
    next.delete(task.id);
    setPending(next);
  }
}

export function storedOnly(tasks: readonly Task[], held: ReadonlySet<string> = pending): Task[] {
  return tasks.filter((t) => !held.has(t.id));
}

/** The store's tasks without the ones still waiting for the application's answer. */
export function useStoredTasks(): Task[] {
  const snap = useSnapshot();
  const held = useSyncExternalStore(
    (fn) => {
      subs.add(fn);
      return () => subs.delete(fn);
    },
    () => pending,
  );
  return storedOnly(snap.promises, held);
}
