// The application's commands a call sends, typed as the page contract declares them.
import { callCommand, callDirect } from "../../../bridge";
import type { ArgsOf, CommandName } from "../../../bridge";

/** A command whose failure the page only logs: its answer, or nothing (undefined) on any failure. */
const forgiving = <N extends CommandName>(name: N) => (...args: ArgsOf<N>) => callCommand(name, ...args);

/** A command whose failure sentence the page shows: its answer (null for nothing), or that failure. */
const direct = <N extends CommandName>(name: N) => (...args: ArgsOf<N>) => callDirect(name, ...args);

/** The application's commands a call sends, through the bridge; tests hand in their own. */
export const bridgeCommands = {
  session_connected: forgiving("session_connected"),
  session_send: direct("session_send"),
  capture_start: direct("capture_start"),
  capture_stop: forgiving("capture_stop"),
  capture_keep: forgiving("capture_keep"),
  capture_share: forgiving("capture_share"),
  set_keep: forgiving("set_keep"),
  consent_shown: forgiving("consent_shown"),
  consent_told: forgiving("consent_told"),
  consent_objected: direct("consent_objected"),
  delete_call: direct("delete_call"),
  scan: forgiving("scan"),
  wrong: forgiving("wrong"),
  promises: forgiving("promises"),
  promise_add: forgiving("promise_add"),
  promise_dismiss: forgiving("promise_dismiss"),
  call_detail: forgiving("call_detail"),
};

/** Every command a call sends, typed as the page contract declares it. */
export type CallCommands = typeof bridgeCommands;
