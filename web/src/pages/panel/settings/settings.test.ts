import { describe, expect, it, vi } from "vitest";
import { acceleratorOf, refusalOf } from "./accelerator";
import { shortcutLabel } from "../../../bridge/shortcut";
import { jobBar, jobInset, jobLine, middleShorten, renameRefusal, type ImportJob } from "../blocks/sourceRows";
import { UpdateState, updateLine, type Updater } from "./updateState";
import { clearStandupNotes } from "./pageData";

const key = (code: string, mods: Partial<Record<"ctrlKey" | "altKey" | "shiftKey" | "metaKey", boolean>> = {}) => ({
  code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods,
});

describe("shortcut recorder keys", () => {
  it.each([
    [key("ShiftLeft", { shiftKey: true }), null],
    [key("KeyK"), null],
    [key("KeyK", { metaKey: true, shiftKey: true }), "Shift+Super+KeyK"],
    [key("Digit4", { ctrlKey: true, altKey: true }), "Control+Alt+Digit4"],
  ])("%o gives %s", (press, acc) => {
    expect(acceleratorOf(press)).toBe(acc);
  });
  it.each([
    ["Alt+Space", "Alt+Space"],
    ["Shift+Super+KeyK", "Shift+Super+K"],
    ["Control+Digit4", "Ctrl+4"],
    ["Control+Alt+F5", "Ctrl+Alt+F5"],
  ])("%s is written %s", (acc, text) => {
    expect(shortcutLabel(acc)).toBe(text);
  });
  it.each([
    [key("KeyK", { shiftKey: true }), "Shift+K needs Ctrl, Alt or Super: without one, K could no longer be typed anywhere."],
    [key("Digit4"), "4 needs Ctrl, Alt or Super: without one, 4 could no longer be typed anywhere."],
    [key("ShiftLeft", { shiftKey: true }), null],
    [key("KeyK", { shiftKey: true, altKey: true }), null],
    [key("KeyK", { ctrlKey: true }), null],
  ])("%o is refused with %s", (press, why) => {
    expect(refusalOf(press)).toBe(why);
  });
});

const job = (path: string, change: Partial<ImportJob> = {}): ImportJob => ({
  path, stage: "files", project: "p", done: 0, total: 0, files: 0, commits: 0, notes: 0, error: null, ...change,
});

describe("source rows", () => {
  it.each([
    ["x".repeat(38), "x".repeat(38)],
    ["a".repeat(18) + "MID" + "b".repeat(18), "a".repeat(18) + "…" + "b".repeat(18)],
  ])("shortens %s", (text, shown) => {
    expect(middleShorten(text)).toBe(shown);
  });
  it("shows no count and a full bar for files with no total", () => {
    expect([jobLine(job("/a")), jobBar(job("/a"))]).toEqual(["Reading the files", 100]);
  });
  it("shows the count and percent while reading files", () => {
    const j = job("/a", { done: 1234, total: 5000 });
    expect([jobLine(j, "en-US"), jobBar(j)]).toEqual(["Reading the files · 1,234 of 5,000", 24]);
  });
  it("shows a failure with its error and no bar", () => {
    const j = job("/a", { stage: "failed", error: "disk gone" });
    expect([jobLine(j), jobBar(j)]).toEqual(["Could not finish reading · disk gone", null]);
  });
  it("insets a job inside another job's or a source's folder", () => {
    const jobs = [job("/w"), job("/w/inner"), job("/wx")];
    expect(jobs.map((j) => jobInset(j, jobs, []))).toEqual([false, true, false]);
    expect(jobInset(job("/s/r"), [], [{ id: "/s", title: "s", detail: "", status: "", parent: null }])).toBe(true);
  });
  it("decides renames without a call", () => {
    const sources = [{ id: "/a", title: "alpha", detail: "", status: "", parent: null }, { id: "/b", title: "beta", detail: "", status: "", parent: null }];
    expect([renameRefusal("alpha", sources[0], sources), renameRefusal("", sources[0], sources), renameRefusal("beta", sources[0], sources), renameRefusal("gamma", sources[0], sources)]).toEqual(["same", "same", "taken", null]);
  });
});

describe("update state", () => {
  const updater = (check: () => Promise<{ version: string; notes: string } | null>): Updater & { restart: ReturnType<typeof vi.fn> } => ({
    inShell: () => true,
    check,
    install: async () => {},
    restart: vi.fn(async () => {}),
  });
  it("ignores a second check while one runs and holds the restart during a call", async () => {
    let release!: (v: { version: string; notes: string }) => void;
    const check = vi.fn(() => new Promise<{ version: string; notes: string }>((r) => (release = r)));
    const u = updater(check);
    const s = new UpdateState(u);
    const first = s.check();
    await s.check();
    release({ version: "2.0", notes: "n" });
    await first;
    expect(check).toHaveBeenCalledTimes(1);
    expect(updateLine(s.get())).toBe("Korvel 2.0 is available.");
    await s.install();
    s.setInCall(true);
    await s.restart();
    expect(u.restart).not.toHaveBeenCalled();
    expect(updateLine(s.get())).toBe("Restart after your call to finish updating.");
    await s.check();
    expect(check).toHaveBeenCalledTimes(1);
    s.setInCall(false);
    await s.restart();
    expect(u.restart).toHaveBeenCalledTimes(1);
  });
  it("turns a failing check into the failed line", async () => {
    const s = new UpdateState(updater(() => Promise.reject(new Error("offline"))));
    await s.check();
    expect(updateLine(s.get())).toBe("Couldn't check for updates. Try again later.");
  });
  it("says why a build does not check, and never asks again", async () => {
    const check = vi.fn(async () => ({ off: "This build of Korvel has no update key, so it does not check for updates." }));
    const s = new UpdateState({ ...updater(async () => null), check });
    await s.check();
    await s.check();
    expect(check).toHaveBeenCalledTimes(1);
    expect(s.get().phase).toBe("off");
    expect(updateLine(s.get())).toBe("This build of Korvel has no update key, so it does not check for updates.");
  });
  it("shows the sentence of a refused install, and a later check clears it", async () => {
    let offered = true;
    const s = new UpdateState({
      ...updater(async () => (offered ? { version: "0.2.0", notes: "" } : null)),
      install: () => Promise.reject(new Error("On Linux, Korvel is updated by your package manager.")),
    });
    await s.check();
    await s.install();
    expect(updateLine(s.get())).toBe("On Linux, Korvel is updated by your package manager.");
    offered = false;
    await s.check();
    expect(updateLine(s.get())).toBe("Korvel is up to date.");
  });
});

describe("delete everything in page storage", () => {
  it("removes plans and blockers of every project and keeps settings", () => {
    const data = new Map<string, string>([
      ["korvel.plan.alpha", "x"], ["korvel.plan.", "y"], ["korvel.blockers.__all_projects__", "z"],
      ["korvel.hotkey", "Control+KeyK"], ["korvel.onboarded", "1"], ["korvel.planets", "keep"],
    ]);
    const storage = {
      get length() { return data.size; },
      key: (i: number) => [...data.keys()][i] ?? null,
      removeItem: (k: string) => void data.delete(k),
    } as unknown as Storage;
    clearStandupNotes(storage);
    expect([...data.keys()]).toEqual(["korvel.hotkey", "korvel.onboarded", "korvel.planets"]);
  });
});
