// How a page reaches the application.
//
// In the desktop application every page has WebKit's script-message handler "korvel":
// `window.webkit.messageHandlers.korvel.postMessage(message)` returns a promise of the
// reply. Browser tests install a stand-in with the same contract on
// `window.__korvelStandIn` before the page's scripts run.
//
// Messages:
//   { kind: "command", command: string, args: object }  a named command of the application
//   { kind: "shell", op: string, args: object }          an operation of the shell itself
// Replies: { ok: <the answer, null for nothing> } or { err: <a sentence a page may show> }.
//
// Shell operations: the names are `shellOperations` of commands.gen.ts, written from
// their one declaration in the application (src/config/app_config.h; the shell's
// src/shell/desktop_part/shell_operations.h says what each takes and answers).
//
// Events: the application calls `window.__korvelEvent(name, payload)` in every page;
// `listen` below keeps the page's listeners. The names are `pageEvents` of
// commands.gen.ts, written from their one declaration in the application
// (src/base/page_events.h, which says what each payload holds).
// Events that come together arrive in one script run, in order.

import type { PageEvent, ShellOperation } from "./commands.gen";

export type Reply = { ok: unknown } | { err: string };
export type Message =
  | { kind: "command"; command: string; args: Record<string, unknown> }
  | { kind: "shell"; op: ShellOperation; args: Record<string, unknown> };

interface Poster {
  postMessage(message: Message): Promise<Reply>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { korvel?: Poster } };
    __korvelStandIn?: Poster;
    __korvelEvent?: (name: string, payload: unknown) => void;
  }
}

function poster(): Poster {
  const p = window.webkit?.messageHandlers?.korvel ?? window.__korvelStandIn;
  if (!p) throw new Error("The application is not reachable from this page.");
  return p;
}

async function send(message: Message): Promise<unknown> {
  const reply = await poster().postMessage(message);
  if (reply && typeof reply === "object" && "err" in reply) throw new Error(String(reply.err));
  return (reply as { ok: unknown }).ok ?? null;
}

/** Runs a named command; rejects with the command's error sentence. */
export function invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return send({ kind: "command", command, args });
}

/** Runs one of the shell's own operations; rejects with its error sentence. */
export function shell(op: ShellOperation, args: Record<string, unknown> = {}): Promise<unknown> {
  return send({ kind: "shell", op, args });
}

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();

window.__korvelEvent = (name, payload) => {
  for (const fn of listeners.get(name) ?? []) {
    try {
      fn(payload);
    } catch (e) {
      console.error("korvel: listener of " + name + " failed", e);
    }
  }
};

/** Listens to an application event; the answer stops listening. */
export function listen(name: PageEvent, fn: Listener): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(fn);
  return () => set!.delete(fn);
}
