// The quick-ask shortcut the application has in use, and whether it works: asked from the
// shell ("field.shortcut") once, then kept up to date by the "field-shortcut" event.
// Every page writes a shortcut the same way, through `shortcutLabel`.
import { defaultShortcut } from "./commands.gen";
import { ShortcutState as StateShape, type ShortcutState } from "./shapes";

/** The shortcut until the user sets another (the application's kDefaultFieldShortcut). */
export const DEFAULT_SHORTCUT: string = defaultShortcut;

export type { ShortcutState };

const NAMES: Record<string, string> = { Control: "Ctrl", Alt: "Alt", Shift: "Shift", Super: "Super" };

/** "Control+Alt+KeyK" as people read it: "Ctrl+Alt+K". */
export function shortcutLabel(accelerator: string): string {
  return accelerator
    .split("+")
    .map((part) => NAMES[part] ?? part.replace(/^(Key|Digit)(?=.)/, ""))
    .join("+");
}

/** The sentence for a shortcut that does not work, or "" when it does. */
export function brokenShortcutLine(s: ShortcutState): string {
  if (s.working) return "";
  const name = s.accelerator === "" ? "The shortcut" : shortcutLabel(s.accelerator);
  const why = s.why.replace(/\.$/, "");
  return why === "" ? `${name} is not working.` : `${name} is not working: ${why}.`;
}

/** How the store reaches the application; tests hand in their own. */
export interface ShortcutHost {
  ask(): Promise<unknown>;
  listen(fn: (payload: unknown) => void): () => void;
}

export class ShortcutStore {
  private snap: ShortcutState = { accelerator: DEFAULT_SHORTCUT, working: true, why: "" };
  private subs = new Set<() => void>();
  private started = false;
  private heard = false; // an event came before the first answer: the answer is older

  constructor(private readonly host: ShortcutHost) {}

  get = (): ShortcutState => {
    this.start();
    return this.snap;
  };

  subscribe = (fn: () => void): (() => void) => {
    this.start();
    this.subs.add(fn);
    return () => this.subs.delete(fn);
  };

  private start(): void {
    if (this.started) return;
    this.started = true;
    this.host.listen((payload) => {
      this.heard = true;
      this.take(payload);
    });
    this.host.ask().then(
      (answer) => {
        if (!this.heard) this.take(answer);
      },
      () => {}, // the default stands: nothing better is known
    );
  }

  private take(payload: unknown): void {
    const parsed = StateShape.safeParse(payload);
    if (!parsed.success) return;
    this.snap = parsed.data;
    for (const fn of [...this.subs]) fn();
  }
}
