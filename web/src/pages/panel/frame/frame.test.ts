import { describe, expect, it } from "vitest";
import { chooseView, finishedCallToOpen, hotkeyToApply, isOnboarded, type FrameState } from "./viewChoice";
import { errorReport } from "./errorReport";

const base: FrameState = { onboarded: true, settingsOpen: false, status: "idle", view: "home" };

describe("view choice", () => {
  it.each<[Partial<FrameState>, string]>([
    [{ onboarded: false, settingsOpen: true, status: "live" }, "onboarding"],
    [{ settingsOpen: true, status: "live" }, "settings"],
    [{ status: "arming", view: "prep" }, "callSetup"],
    [{ status: "live", view: "tasks" }, "liveCall"],
    [{ status: "ended" }, "liveCall"],
    [{ view: "prep" }, "standup"],
    [{ view: "tasks" }, "tasks"],
    [{ view: "calls" }, "calls"],
    [{}, "home"],
  ])("%o shows %s", (change, shown) => {
    expect(chooseView({ ...base, ...change })).toBe(shown);
  });

  it("counts only the exact text 1 as onboarded", () => {
    expect([isOnboarded("1"), isOnboarded("true"), isOnboarded(null), isOnboarded("")]).toEqual([true, false, false, false]);
  });

  it("re-applies only a stored shortcut other than the default", () => {
    expect([hotkeyToApply(null), hotkeyToApply("Alt+Space"), hotkeyToApply("Control+KeyK")]).toEqual([null, null, "Control+KeyK"]);
  });
});

describe("after a finished call", () => {
  const start = Date.parse("2026-12-17T10:00:00Z");
  it.each<[unknown, string | null]>([
    [undefined, null],
    [[], null],
    [[{ id: "a", when: "2026-12-17T09:58:59Z" }], null],
    [[{ id: "a", when: "2026-12-17T09:59:00Z" }], "a"],
    [[{ id: "b", when: "2026-12-17T10:00:02Z" }, { id: "c", when: "2026-12-17T10:00:03Z" }], "b"],
    [[{ id: "a", when: "not a time" }], null],
  ])("%o opens %s", (list, id) => {
    expect(finishedCallToOpen(list, start)).toBe(id);
  });
});

describe("error reports", () => {
  it("reports a missing reason as unknown error with no stack", () => {
    expect(errorReport(undefined)).toEqual({ message: "unknown error", stack: null });
  });
  it("cuts an error's stack to 4000 characters and names it", () => {
    const e = new TypeError("bad");
    e.stack = "x".repeat(5000);
    expect(errorReport(e)).toEqual({ message: "TypeError: bad", stack: "x".repeat(4000) });
  });
  it("cuts the message of any value to 2000 characters", () => {
    expect(errorReport("y".repeat(2500)).message).toHaveLength(2000);
  });
});
