// The frame's seam to the call views and the live call controller, which live beside the
// panel: until they are in the tree the controller stays idle and the views say so.

import { useState } from "react";
import type { CallStatus } from "./frame/viewChoice";
import { BackIcon } from "./shared";

export interface CallController {
  status: CallStatus;
  /** Arms a call: the status becomes "arming". */
  start: () => void;
  /** Leaves the call views without a call. */
  cancel: () => void;
  /** The one-time recheck of call promises, run when the frame mounts. */
  recheckPromises: () => void;
}

export function useCallController(): CallController {
  const [status, setStatus] = useState<CallStatus>("idle");
  return { status, start: () => setStatus("arming"), cancel: () => setStatus("idle"), recheckPromises: () => {} };
}

export interface CallViewOps {
  openSettings: () => void;
  onFinished: (startedAtMs: number) => void;
  onCancel: () => void;
}

export function CallSetup(ops: CallViewOps) {
  return (
    <div className="view">
      <header className="headerbar"><button type="button" className="icon-btn" aria-label="Back" onClick={ops.onCancel}><BackIcon /></button></header>
      <p className="scroll muted">Calls are not available in this build.</p>
    </div>
  );
}

export const LiveCall = CallSetup;

export function CallsView({ onBack }: { selected: string | null; onBack: () => void }) {
  return (
    <div className="view">
      <header className="headerbar"><button type="button" className="icon-btn" aria-label="Back" onClick={onBack}><BackIcon /></button></header>
      <p className="scroll muted">Calls are not available in this build.</p>
    </div>
  );
}
