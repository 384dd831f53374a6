// The two call permissions as the onboarding step and Settings show them.

import { useCallback, useEffect, useState } from "react";
import { callCommand } from "../shared";

export type Permission = "granted" | "denied" | "not_asked";
export type Which = "microphone" | "screen";

export interface PermissionSnapshot {
  microphone: Permission;
  screen: Permission;
  needs_relaunch: boolean;
}

const STATES = new Set(["granted", "denied", "not_asked"]);

export function asSnapshot(v: unknown): PermissionSnapshot | null {
  const s = v as PermissionSnapshot | null;
  if (!s || typeof s !== "object") return null;
  if (!STATES.has(s.microphone) || !STATES.has(s.screen) || typeof s.needs_relaunch !== "boolean") return null;
  return { microphone: s.microphone, screen: s.screen, needs_relaunch: s.needs_relaunch };
}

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
// device or a display that cannot be captured, so the button checks again.
export const DENIED_LINE = "Not allowed yet. Turn it on in your system's settings, then come back.";
export const ASK_FAILED = "Could not start listening. Check microphone and screen access, then try again.";
export const RELAUNCH_HINT = "If Korvel is allowed on this computer but still cannot hear the call, quit Korvel completely and open it again.";

export function permissionLine(row: PermissionRow, state: Permission): string {
  return state === "denied" ? DENIED_LINE : row.why;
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
    void callCommand("capture_permissions").then((a) => {
      const s = asSnapshot(a);
      if (!s) return;
      setPerms(s);
      setRelaunch(s.needs_relaunch);
    });
  }, []);
  useOnFocus(read);
  const ask = async (which: Which) => {
    setError("");
    const s = asSnapshot(await callCommand("capture_ask", { which }));
    if (!s) {
      setError(ASK_FAILED);
      return;
    }
    setPerms(s);
    setRelaunch(which === "screen" ? !(s.screen === "granted" && !s.needs_relaunch) : s.needs_relaunch);
  };
  return { perms, relaunch, error, ask };
}
