import { describe, expect, it } from "vitest";
import { brokenShortcutLine, ShortcutStore, type ShortcutHost } from "./shortcut";

function host(answer: Promise<unknown>) {
  let listener: ((p: unknown) => void) | undefined;
  const h: ShortcutHost = { ask: () => answer, listen: (fn) => ((listener = fn), () => {}) };
  return { h, emit: (p: unknown) => listener?.(p) };
}

describe("the quick-ask shortcut in use", () => {
  it("takes the application's answer, then every change it announces; a malformed one changes nothing", async () => {
    const { h, emit } = host(Promise.resolve({ accelerator: "Alt+Space", working: false, why: "another application already uses Alt+Space" }));
    const store = new ShortcutStore(h);
    expect(store.get()).toEqual({ accelerator: "Alt+Space", working: true, why: "" });
    await Promise.resolve();
    await Promise.resolve();
    expect(brokenShortcutLine(store.get())).toBe("Alt+Space is not working: another application already uses Alt+Space.");
    emit({ accelerator: "Control+Alt+KeyK", working: true, why: "" });
    expect(store.get().accelerator).toBe("Control+Alt+KeyK");
    emit({ accelerator: 3 });
    expect(store.get()).toEqual({ accelerator: "Control+Alt+KeyK", working: true, why: "" });
    expect(brokenShortcutLine(store.get())).toBe("");
  });

  it("an answer that comes after an announcement is older and is dropped", async () => {
    let answer!: (v: unknown) => void;
    const { h, emit } = host(new Promise((ok) => (answer = ok)));
    const store = new ShortcutStore(h);
    store.get();
    emit({ accelerator: "Super+KeyJ", working: true, why: "" });
    answer({ accelerator: "Alt+Space", working: true, why: "" });
    await Promise.resolve();
    expect(store.get().accelerator).toBe("Super+KeyJ");
  });
});
