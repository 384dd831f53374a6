import { useSyncExternalStore } from "react";
import { shellOp, inShell } from "../shared";
import type { UpdateCheck } from "../../../bridge/shapes";
import { UpdateState, type FoundUpdate, type NoUpdateChecks } from "./updateState";

/** The shell's check answer (shellOp has refused one of another shape: a failed check). */
function asOutcome(answer: UpdateCheck): FoundUpdate | NoUpdateChecks | null {
  if (answer === null) return null;
  if ("checks" in answer) return { off: answer.reason };
  return { version: answer.version, notes: answer.notes ?? "" };
}

/** The page's one update state, over the shell's updater. */
export const updates = new UpdateState({
  inShell: () => inShell,
  check: async () => asOutcome(await shellOp("updater.check")),
  install: async () => void (await shellOp("updater.install")),
  restart: async () => void (await shellOp("process.relaunch")),
});

export function useUpdates() {
  return useSyncExternalStore((fn) => updates.subscribe(fn), () => updates.get());
}

/** Home's notice while an update is available, downloading or ready. */
export function UpdateNotice() {
  const s = useUpdates();
  if (s.phase !== "available" && s.phase !== "downloading" && s.phase !== "ready") return null;
  return (
    <div className="notice" role="status">
      <span>{s.phase === "ready" ? `Korvel ${s.version} is ready.` : `Korvel ${s.version} is available.`}</span>
      {s.phase === "available" && <button type="button" className="btn primary small" onClick={() => void updates.install()}>Update</button>}
      {s.phase === "downloading" && <span className="muted">Downloading…</span>}
      {s.phase === "ready" && <button type="button" className="btn primary small" onClick={() => void updates.restart()}>Restart</button>}
    </div>
  );
}
