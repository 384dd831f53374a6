// The quick-ask shortcut as an accelerator text ("Control+Alt+KeyK") from a key press.
import { shortcutLabel } from "../../../bridge/shortcut";

const MODIFIER_CODES = new Set([
  "ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight",
]);

export interface KeyPress {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

/** The accelerator of a key press, or null for a modifier alone or a key without modifiers. */
export function acceleratorOf(k: KeyPress): string | null {
  if (MODIFIER_CODES.has(k.code)) return null;
  const held: string[] = [];
  if (k.ctrlKey) held.push("Control");
  if (k.altKey) held.push("Alt");
  if (k.shiftKey) held.push("Shift");
  if (k.metaKey) held.push("Super");
  if (held.length === 0) return null;
  return [...held, k.code].join("+");
}

/**
 * Why a key press cannot be the shortcut, or null when it can (or is a modifier alone, which
 * keeps the recorder listening): a key with no modifier but Shift is one that is typed, and
 * would stop working in every application.
 */
export function refusalOf(k: KeyPress): string | null {
  if (MODIFIER_CODES.has(k.code) || k.ctrlKey || k.altKey || k.metaKey) return null;
  const key = shortcutLabel(k.code);
  const name = k.shiftKey ? shortcutLabel("Shift+" + k.code) : key;
  return `${name} needs Ctrl, Alt or Super: without one, ${key} could no longer be typed anywhere.`;
}
