// The call views and the live call controller, as the frame sees them.
import type { CallStatus } from "./frame/viewChoice";
import { useLiveCall, type LiveCallController } from "./calls/controller";
import { CallSetup as Setup } from "./calls/CallSetup";
import { LiveCall as Live } from "./calls/LiveCall";

export type CallController = LiveCallController & { status: CallStatus };

export function useCallController(): CallController {
  return useLiveCall();
}

export interface CallViewOps {
  call: CallController;
  openSettings: () => void;
  onFinished: (startedAtMs: number) => void;
  onCancel: () => void;
}

export function CallSetup(ops: CallViewOps) {
  return <Setup call={ops.call} openSettings={ops.openSettings} />;
}

export function LiveCall(ops: CallViewOps) {
  return <Live call={ops.call} openSettings={ops.openSettings} onFinished={ops.onFinished} />;
}

export { CallsView } from "./calls/CallsView";
