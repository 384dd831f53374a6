// How a page reaches the application and the service: named commands, events, a few
// shell operations, and the service's address and token. Built on transport.ts.
import type { z } from "zod";
import {
  answerShapes, eventPayloads, shellAnswers, type CommandArgs, type PageEvent, type ShellOperation,
} from "./commands.gen";
import { invoke, listen, shell } from "./transport";
import { T } from "./texts";
import { ShortcutStore } from "./shortcut";

/** The address pages use outside the desktop shell (a plain browser in development). */
export const DEV_SERVICE_URL = "http://127.0.0.1:8787";

/** True when the page runs inside the desktop shell (its page API is present). Fixed at load. */
export const inShell: boolean =
  typeof window !== "undefined" &&
  Boolean(window.webkit?.messageHandlers?.korvel ?? window.__korvelStandIn);

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** A command of the application, as its command table declares it (commands.gen.ts). */
export type CommandName = keyof CommandArgs;

type Shapes = typeof answerShapes;

/** A command's answer: its declared shape when it has one, else unknown. */
export type AnswerOf<N extends CommandName> = N extends keyof Shapes ? z.output<Shapes[N]> : unknown;

/** A command's arguments as the rest of a call: optional when the command needs none. */
export type ArgsOf<N extends CommandName> =
  Record<string, never> extends CommandArgs[N] ? [args?: CommandArgs[N]] : [args: CommandArgs[N]];

function checked<N extends CommandName>(command: N, answer: unknown): AnswerOf<N> {
  const shape = (answerShapes as Partial<Record<CommandName, z.ZodType>>)[command];
  if (!shape) return answer as AnswerOf<N>;
  const r = shape.safeParse(answer);
  if (!r.success) throw new Error("The application's answer to " + command + " has a form this page does not know.");
  return r.data as AnswerOf<N>;
}

/**
 * The one typed call of a command, where its answer is checked: the answer (null for
 * nothing), or a failure whose message is the command's own sentence, or says that the
 * answer has a form the page does not know. Outside the shell it fails with "The
 * application is not reachable from this page.".
 */
export async function call<N extends CommandName>(command: N, ...[args]: ArgsOf<N>): Promise<AnswerOf<N> | null> {
  const answer = await invoke(command, (args ?? {}) as Record<string, unknown>);
  return answer === null ? null : checked(command, answer);
}

/**
 * The forgiving call: the command's answer, or nothing (undefined) when it fails, answers
 * null, or the page runs outside the shell. A failure leaves one console line. Never fails.
 */
export async function callCommand<N extends CommandName>(command: N, ...args: ArgsOf<N>): Promise<AnswerOf<N> | undefined> {
  if (!inShell) return undefined;
  try {
    return (await call(command, ...args)) ?? undefined;
  } catch (e) {
    console.error("korvel: command " + command + " failed", e);
    return undefined;
  }
}

/**
 * The direct call, for commands whose error sentence the page shows or that answer
 * nothing on success: `call` itself.
 */
export const callDirect = call;

/** An event's payload, as its declaration shapes it (commands.gen.ts). */
export type PayloadOf<E extends PageEvent> = z.output<(typeof eventPayloads)[E]>;

/**
 * Listens to an application event; the answer ends the listening. A payload of another shape
 * than the event's declared one is left out, with one console line. Outside the shell: nothing.
 */
export function listenEvent<E extends PageEvent>(name: E, fn: (payload: PayloadOf<E>) => void): () => void {
  if (!inShell) return () => {};
  const shape: z.ZodType = eventPayloads[name];
  return listen(name, (payload) => {
    const r = shape.safeParse(payload);
    if (r.success) fn(r.data as PayloadOf<E>);
    else console.error("korvel: the event " + name + " came with a form this page does not know");
  });
}

/**
 * The service's base URL, asked anew on every call: `api_url` with a leading "ws" made
 * "http" and one trailing "/" removed. Fails with "Korvel's service address is missing."
 * when the application gives nothing.
 */
export async function serviceUrl(): Promise<string> {
  if (!inShell) return DEV_SERVICE_URL;
  const url = await callCommand("api_url");
  if (typeof url !== "string" || url === "") throw new Error("Korvel's service address is missing.");
  return url.replace(/^ws/, "http").replace(/\/$/, "");
}

/** The headers of a service request: JSON, and the bearer token when the application has one. */
export async function serviceHeaders(): Promise<Record<string, string>> {
  const headers: Record<string, string> = { "content-type": "application/json" };
  if (inShell) {
    const token = await callCommand("api_token");
    if (typeof token === "string" && token !== "") headers.authorization = "Bearer " + token;
  }
  return headers;
}

/** The text to show for a service refusal: signed out on 401, else nothing. */
export function refusalText(response: { status: number }): string | undefined {
  return response.status === 401 ? T.signedOutAnswer : undefined;
}

/** The folder the user picks in the shell's dialog, or nothing. */
export async function pickFolder(): Promise<string | undefined> {
  if (!inShell) return undefined;
  try {
    const path = await shell("dialog.openFolder", { directory: true, multiple: false });
    return typeof path === "string" ? path : undefined;
  } catch {
    return undefined; // a cancelled or failed dialog picks nothing
  }
}

/** Hides the page's own window. */
export async function hideWindow(): Promise<void> {
  if (!inShell) return;
  try {
    await shell("window.hide");
  } catch (e) {
    console.error("korvel: hiding the panel failed", e);
  }
}

/** True for texts that openLink can open: http(s) links and absolute paths. */
export function isOpenable(text: string): boolean {
  return text.startsWith("http://") || text.startsWith("https://") || text.startsWith("/");
}

/** Opens a link with the default handler, or shows a path in the file manager. */
export async function openLink(text: string): Promise<void> {
  if (!isOpenable(text)) return;
  if (!inShell) {
    if (!text.startsWith("/")) window.open(text, "_blank", "noopener,noreferrer");
    return;
  }
  try {
    if (text.startsWith("/")) await shell("opener.reveal", { path: text });
    else await shell("opener.openUrl", { url: text });
  } catch (e) {
    console.error("korvel: opening " + text + " failed", errorText(e));
  }
}

/** A shell operation's answer, as its declaration shapes it (commands.gen.ts). */
export type ShellAnswerOf<O extends ShellOperation> = z.output<(typeof shellAnswers)[O]>;

/**
 * One of the shell's own operations (version, updater, relaunch, dragging), direct: its answer,
 * checked against the operation's declared shape (one of another form fails, as `call` does).
 */
export async function shellOp<O extends ShellOperation>(op: O, args: Record<string, unknown> = {}): Promise<ShellAnswerOf<O>> {
  const shape: z.ZodType = shellAnswers[op];
  const r = shape.safeParse(await shell(op, args));
  if (!r.success) throw new Error("The shell's answer to " + op + " has a form this page does not know.");
  return r.data as ShellAnswerOf<O>;
}

/** The quick-ask shortcut in use and whether it works, shared by the views of a page. */
export const fieldShortcut = new ShortcutStore({
  ask: () => (inShell ? shell("field.shortcut") : Promise.reject(new Error("outside the shell"))),
  listen: (fn) => listenEvent("field-shortcut", fn),
});

/** Tells the application whether an answer is being spoken: Escape then hushes it first. */
export function reportSpeaking(speaking: boolean): void {
  if (!inShell) return;
  shell("field.speaking", { speaking }).catch(() => {}); // an older shell: Escape just hides
}

export { errorText };
