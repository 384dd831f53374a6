// The page's end of the live session: the service's messages in, the page's own messages out.
import { errorText, listenEvent } from "../../../bridge";
import type { Entity, Task } from "../../../bridge";
import { bridgeCommands, type CallCommands } from "./callCommands";
import { readServerMessage, type ServerMessage } from "./liveState";

/** The page's messages to the service, sent with `session_send`; the application sends the others. */
export type ClientMessage =
  /** The user stopped the call, or someone objected. */
  | { t: "bye" }
  /** Keep changed during the call; false at an objection. */
  | { t: "keep"; keep: boolean }
  /** The user typed a question; the entities `scan` found in it (none when it failed). */
  | { t: "ask"; id: string; text: string; entities: Entity[] }
  /** A follow-up promise made from a card. */
  | { t: "promise"; promise: Task }
  /** The user's decision on an action draft. */
  | { t: "action"; actionId: string; decision: "approve" | "dismiss" };

export interface LiveLink {
  send(msg: ClientMessage): void;
  close(): void;
}

/** How long the page may spend on the service's messages in one go before it lets the page breathe. */
export const MESSAGE_SLICE_MS = 40;
/**
 * How many of them it handles in one go at most: each may add a card, which is drawn after the
 * turn's messages are handled, so a turn of cheap messages must not leave thousands to draw.
 */
export const MESSAGES_PER_TURN = 150;

/** Where the link reads the time and puts off the rest of a burst; the page's own by default. */
export interface Pacing {
  now: () => number;
  later: (fn: () => void) => void;
  sliceMs: number;
  /** At most this many messages in one turn (MESSAGES_PER_TURN when not given). */
  perTurn?: number;
}
const pagePacing: Pacing = { now: () => performance.now(), later: (fn) => void setTimeout(fn, 0), sliceMs: MESSAGE_SLICE_MS };

/**
 * Subscribes to `panel`, polls `session_connected` every 500 ms, sends with `session_send` (both from `commands`).
 * Messages are read and handled in arrival order, at most `sliceMs` and `perTurn` at a time: a burst that
 * arrives in one go (the application hands a page everything that piled up in one script)
 * is finished in later turns of the event loop, so the page keeps drawing and answering.
 */
export function openLiveLink(
  onMessage: (m: ServerMessage) => void,
  onConnected: (on: boolean) => void,
  onSendError: (text: string) => void = () => {},
  pacing: Pacing = pagePacing,
  commands: Pick<CallCommands, "session_connected" | "session_send"> = bridgeCommands,
): LiveLink {
  let closed = false;
  let last = false;
  const inbox: unknown[] = [];
  let next = 0; // the first payload of `inbox` not yet handled
  const perTurn = pacing.perTurn ?? MESSAGES_PER_TURN;
  let sliceStart: number | undefined;
  let handled = 0; // messages handled in this turn
  let resuming = false;
  const pump = () => {
    if (sliceStart === undefined) {
      sliceStart = pacing.now();
      handled = 0;
      queueMicrotask(() => { sliceStart = undefined; }); // the turn ends: the next one has its own slice
    }
    while (!closed && next < inbox.length && handled < perTurn && pacing.now() - sliceStart < pacing.sliceMs) {
      handled++;
      const m = readServerMessage(inbox[next++]);
      try {
        if (m) onMessage(m);
      } catch (e) {
        console.error("korvel: a message of the call failed", e); // the messages after it still count
      }
    }
    if (next === inbox.length || closed) {
      inbox.length = 0;
      next = 0;
    } else if (!resuming) {
      resuming = true;
      pacing.later(() => {
        resuming = false;
        pump();
      });
    }
  };
  const unlisten = listenEvent("panel", (payload) => {
    if (closed) return;
    inbox.push(payload);
    if (!resuming) pump();
  });
  const poll = async () => {
    const on = await commands.session_connected();
    if (closed || typeof on !== "boolean" || on === last) return;
    last = on;
    onConnected(on);
  };
  void poll();
  const timer = setInterval(() => void poll(), 500);
  return {
    // A refused send (the link already ended) is shown with the command's own sentence.
    send: (msg) => void commands.session_send({ msg: JSON.stringify(msg) }).catch((e) => onSendError(errorText(e))),
    close() {
      closed = true;
      clearInterval(timer);
      unlisten();
    },
  };
}
