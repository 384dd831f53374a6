// The stand-in bridge of the logic tests, installed before any page module loads:
// scripted command answers by name, every call recorded.
import { afterEach } from "vitest";

export type Script = (args: Record<string, unknown>) => unknown;
type Msg = { kind: "command" | "shell"; command?: string; op?: string; args: Record<string, unknown> };

const scripts = new Map<string, Script>();
export const calls: { name: string; args: Record<string, unknown> }[] = [];

/** Answers `name` with the script's value (null for nothing); a thrown error answers its message as the error. */
export function answer(name: string, script: Script | unknown): void {
  scripts.set(name, typeof script === "function" ? (script as Script) : () => script);
}

export function resetStandIn(): void {
  scripts.clear();
  calls.length = 0;
}

window.__korvelStandIn = {
  async postMessage(m: unknown) {
    const msg = m as Msg;
    const name = (msg.kind === "command" ? msg.command : "shell:" + msg.op) ?? "";
    calls.push({ name, args: msg.args });
    const script = scripts.get(name);
    if (!script) return msg.kind === "command" ? { err: `Command ${name} not found` } : { ok: null };
    try {
      return { ok: (await script(msg.args)) ?? null };
    } catch (e) {
      return { err: e instanceof Error ? e.message : String(e) };
    }
  },
};

afterEach(() => resetStandIn());
