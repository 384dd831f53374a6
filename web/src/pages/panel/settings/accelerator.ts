// The quick-ask shortcut as an accelerator text ("Control+Alt+KeyK") and as symbols.

export const DEFAULT_HOTKEY = "Alt+Space";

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

// Linux keyboards label the Super key by its name, not with the Command symbol.
const SYMBOLS: Record<string, string> = { Control: "⌃", Alt: "⌥", Shift: "⇧", Super: "Super" };

export function acceleratorSymbols(accelerator: string): string {
  return accelerator
    .split("+")
    .map((part) => SYMBOLS[part] ?? part.replace(/^(Key|Digit)/, ""))
    .join(" ");
}
