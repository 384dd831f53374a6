// The two call permissions as the onboarding step and Settings show them.

import { useCallback, useEffect, useState } from "react";
import type { Permission, PermissionSnapshot } from "../../../bridge";
import { callCommand } from "../shared";

export type { Permission, PermissionSnapshot };
export type Which = "microphone" | "screen";

export interface PermissionRow {
  which: Which;
  name: string;
  why: string;
}

export const PERMISSION_ROWS: readonly PermissionRow[] = [
  { which: "microphone", name: "Microphone", why: "Hears what you say and promise on calls" },
  { which: "screen", name: "Screen and system audio", why: "Hears the other side, sees what they share" },
];

// Linux has no privacy pane to send the user to: a denied permission is a missing
// device or a display that cannot be captured. The application says which (the same
// sentence voice answers with), and the button checks again.
export const DENIED_LINE = "Korvel cannot use it on this computer yet.";
export const ASK_FAILED = "Could not start listening. Check microphone and screen access, then try again.";
export const RELAUNCH_HINT = "If Korvel is allowed on this computer but still cannot hear the call, quit Korvel completely and open it again.";

/** The row's line: what it is for, or, while denied, what is missing. The screen row also
 *  carries the other side's sound: without a sound server it says so, even while the
 *  screen itself may be read. */
export function permissionLine(row: PermissionRow, state: Permission, snapshot?: PermissionSnapshot | null): string {
  if (state !== "denied") return (row.which === "screen" ? snapshot?.system_audio_why : undefined) ?? row.why;
  return (row.which === "microphone" ? snapshot?.microphone_why : snapshot?.screen_why) ?? DENIED_LINE;
}

/** Whether the row may read "Allowed": its permission is granted and, for the screen row, the other
 *  side's sound can be heard too (without a sound server it cannot, though the screen may be read). */
export function rowAllowed(row: PermissionRow, state: Permission, snapshot?: PermissionSnapshot | null): boolean {
  return state === "granted" && !(row.which === "screen" && snapshot?.system_audio_why);
}

/** The button of a row that is not allowed: check again once something was found missing, else allow. */
export function rowAction(state: Permission): string {
  return state === "not_asked" ? "Allow" : "Check again";
}

/** "Checked again at 14:05.": what a check that found nothing new shows, so the press is seen. */
export function checkedLine(at: Date): string {
  const hm = (n: number) => String(n).padStart(2, "0");
  return `Checked again at ${hm(at.getHours())}:${hm(at.getMinutes())}.`;
}

/** Runs fn now and on every focus of the window while the caller is shown. */
export function useOnFocus(fn: () => void): void {
  useEffect(() => {
    fn();
    window.addEventListener("focus", fn);
    return () => window.removeEventListener("focus", fn);
  }, [fn]);
}

/** The onboarding step's permissions: read on show and focus, asked by the buttons. */
export function usePermissions() {
  const [perms, setPerms] = useState<PermissionSnapshot>({ microphone: "not_asked", screen: "not_asked", needs_relaunch: false });
  const [relaunch, setRelaunch] = useState(false);
  const [error, setError] = useState("");
  const read = useCallback(() => {
    void callCommand("capture_permissions").then((s) => {
      if (!s) return;
      setPerms(s);
      setRelaunch(s.needs_relaunch);
    });
  }, []);
  useOnFocus(read);
  const [asking, setAsking] = useState<Which | null>(null);
  const [checked, setChecked] = useState<Partial<Record<Which, Date>>>({});
  const ask = async (which: Which) => {
    setError("");
    setAsking(which);
    const s = await callCommand("capture_ask", { which });
    setAsking(null);
    if (!s) {
      setError(ASK_FAILED);
      return;
    }
    setPerms(s);
    setChecked((c) => ({ ...c, [which]: new Date() }));
    setRelaunch(which === "screen" ? !(s.screen === "granted" && !s.needs_relaunch) : s.needs_relaunch);
  };
  return { perms, relaunch, error, ask, asking, checked };
}
