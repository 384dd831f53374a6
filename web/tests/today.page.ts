import { describe, expect, test } from "vitest";
import { openPage, until, useBrowserPages } from "./harness";
import { at, event } from "./fixtures";

const env = useBrowserPages();

const busyDay = () => [
  event("note", at("23:59", -1), "yesterday's late note"),
  event("call_start", at("09:00"), "Weekly sync"),
  event("edit", at("10:00"), "edited main.ts", "atlas", "/src/main.ts"),
  event("edit", at("10:15"), "edited main.ts again", "atlas", "/src/main.ts"),
  event("commit", at("10:40"), "fix the parser", "atlas"),
  event("window", at("10:41"), "Terminal", "borealis"),
  event("note", at("11:30"), "a note without a project", null),
];

describe("today page", () => {
  test.each(["light", "dark"] as const)("a busy day: tiles, stretches and the kept line (%s)", async (scheme) => {
    const h = await openPage(env.browser, env.server, "today.html", {
      scheme,
      commands: { timeline: busyDay(), promises: [] },
    });
    const { page } = h;
    await page.getByText("Kept today").waitFor();
    const tiles = await page.locator(".tile").evaluateAll((els) => els.map((e) => e.textContent));
    // 1 call, 1 title, 1 file (two edits of one file), 1 commit, then the screenshots tile
    expect(tiles).toHaveLength(5);
    expect(await page.locator(".tile-noun").allTextContents()).toEqual(["call", "window title", "file", "commit", "screenshots"]);
    const heads = await page.locator(".stretch-head").allTextContents();
    expect(heads).toEqual(["atlas09:00", "atlas10:00 to 10:15", "atlas10:40", "borealis10:41", "No project11:30"]);
    await expect(page.getByText("yesterday's late note").count()).resolves.toBe(0);
    await expect(page.getByText("call start · Weekly sync").count()).resolves.toBe(1);
    expect(await page.getByTestId("kept-line").textContent()).toBe("1 call, 1 window title, 1 file, 1 commit, 0 screenshots.");
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(bg).toBe(scheme === "dark" ? "rgb(23, 24, 26)" : "rgb(244, 244, 244)");
    await h.shot(`today-busy-${scheme}`);
    expect(h.outside).toEqual([]);
    await h.close();
  });
});

describe("today page: edge days", () => {
  test("a failed timeline shows an empty day with the forget row", async () => {
    const h = await openPage(env.browser, env.server, "today.html", {
      commands: { timeline: () => { throw new Error("locked"); }, promises: [] },
    });
    await h.page.getByText("Nothing yet today.").waitFor();
    expect(await h.page.locator(".tile").count()).toBe(0);
    expect(await h.page.getByText("Audio was turned into text and dropped. Nothing was ever a picture.").count()).toBe(1);
    expect(await h.page.getByRole("button", { name: "Forget today" }).count()).toBe(1);
    expect(await h.page.getByTestId("kept-line").textContent()).toBe("0 calls, 0 window titles, 0 files, 0 commits, 0 screenshots.");
    await h.close();
  });

  test("notes only: no tiles, but the stretches are listed", async () => {
    const h = await openPage(env.browser, env.server, "today.html", {
      commands: { timeline: [event("note", at("08:00"), "a note"), event("note", at("08:00"), "another")], promises: [] },
    });
    await h.page.locator(".stretch").waitFor();
    expect(await h.page.locator(".tile").count()).toBe(0);
    expect(await h.page.locator(".stretch-head").textContent()).toBe("atlas08:00");
    await h.close();
  });

  test("two calls: two tiles, the zero screenshots muted; twenty seconds apart still reads as a range", async () => {
    const base = new Date();
    const t0 = new Date(base.getFullYear(), base.getMonth(), base.getDate(), 10, 0, 5).toISOString();
    const t1 = new Date(base.getFullYear(), base.getMonth(), base.getDate(), 10, 0, 25).toISOString();
    const h = await openPage(env.browser, env.server, "today.html", {
      commands: { timeline: [event("call_start", t0, "A"), event("call_start", t1, "B")], promises: [] },
    });
    await h.page.locator(".tile").first().waitFor();
    const tiles = await h.page
      .locator(".tile")
      .evaluateAll((els) => els.map((e) => e.querySelector(".sr-only")!.textContent + " " + e.querySelector(".tile-noun")!.textContent));
    expect(tiles).toEqual(["2 calls", "0 screenshots"]);
    expect(await h.page.locator(".tile-n.muted").count()).toBe(1);
    expect(await h.page.locator(".stretch-time").textContent()).toBe("10:00 to 10:00");
    await h.close();
  });

  test("a past day given in the address shows that day", async () => {
    const h = await openPage(env.browser, env.server, "today.html", {
      query: "now=2026-03-10T12:00:00",
      commands: {
        timeline: [event("commit", new Date(2026, 2, 10, 9, 0).toISOString(), "old commit"), event("commit", at("09:00"), "new commit")],
        promises: [],
      },
    });
    await h.page.locator(".stretch").waitFor();
    expect(await h.page.locator(".today-date").textContent()).toMatch(/Tuesday.*March.*10|Tuesday.*10.*March/);
    expect(await h.page.locator(".stretch-events").allTextContents()).toEqual(["old commit"]);
    await h.close();
  });
});

describe("today page: each showing reads anew", () => {
  test.each(["light", "dark"] as const)("a source added while hidden, and a page kept past midnight (%s)", async (scheme) => {
    const h = await openPage(env.browser, env.server, "today.html", { scheme, commands: { timeline: [], promises: [] } });
    const { page } = h;
    const evening = new Date(2026, 4, 4, 23, 50);
    await page.clock.install({ time: evening });
    await page.reload();
    await page.getByText("Nothing yet today.").waitFor();
    const header = (d: Date) => d.toLocaleDateString("en-US", { weekday: "long", day: "numeric", month: "long" });
    expect(await page.locator(".today-date").textContent()).toBe(header(evening));
    const reads = () => h.calls.filter((c) => c.name === "timeline").length;
    const loaded = reads();

    // the first folder was read while the window was hidden: shown again, the page has it
    const sameDay = [event("commit", new Date(2026, 4, 4, 23, 40).toISOString(), "late fix")];
    h.answer("timeline", sameDay);
    await h.emit("today-shown", true);
    await page.locator(".stretch").waitFor();
    expect(await page.locator(".stretch-events").allTextContents()).toEqual(["late fix"]);

    // shown again after midnight: the new day, not the day the page was made on
    const morning = new Date(2026, 4, 5, 0, 20);
    h.answer("timeline", [...sameDay, event("edit", new Date(2026, 4, 5, 0, 10).toISOString(), "edited parser.ts", "atlas", "/src/parser.ts")]);
    await page.clock.setSystemTime(morning);
    await h.emit("today-shown", true);
    await page.locator(".today-date", { hasText: header(morning) }).waitFor();
    await page.locator(".stretch-events", { hasText: "edited parser.ts" }).waitFor();
    expect(await page.locator(".stretch-events").allTextContents()).toEqual(["edited parser.ts"]);
    expect(reads()).toBe(loaded + 2);
    await h.shot(`today-shown-again-${scheme}`);

    // hiding (false) reads nothing
    await h.emit("today-shown", false);
    expect(reads()).toBe(loaded + 2);
    await h.close();
  });

  test("a day given in the address stays when shown again", async () => {
    const h = await openPage(env.browser, env.server, "today.html", {
      query: "now=2026-03-10T12:00:00",
      commands: { timeline: [event("commit", new Date(2026, 2, 10, 9, 0).toISOString(), "old commit")], promises: [] },
    });
    await h.page.locator(".stretch").waitFor();
    await h.emit("today-shown", true);
    await until(() => h.calls.filter((c) => c.name === "timeline").length === 2, "the second read");
    expect(await h.page.locator(".stretch-events").allTextContents()).toEqual(["old commit"]);
    await h.close();
  });
});

describe("today page: forget today", () => {
  const forget = async (page: import("playwright-core").Page) => {
    await page.getByRole("button", { name: "Forget today" }).click();
    await page.getByRole("button", { name: "Delete" }).click();
  };

  test("confirmed: the day empties, tasks are untouched, nothing was deleted without the check mark", async () => {
    const h = await openPage(env.browser, env.server, "today.html", {
      commands: { timeline: busyDay(), promises: [], forget_today: null },
    });
    const { page } = h;
    await page.locator(".tile").first().waitFor();
    await page.getByRole("button", { name: "Forget today" }).click();
    await page.getByRole("button", { name: "Keep" }).click();
    expect(h.calls.some((c) => c.name === "forget_today")).toBe(false);
    await forget(page);
    await page.getByText("Nothing yet today.").waitFor();
    expect(await page.locator(".tile").count()).toBe(0);
    expect(h.calls.filter((c) => c.name === "forget_today")).toEqual([{ kind: "command", name: "forget_today", args: {} }]);
    expect(h.calls.some((c) => c.name.startsWith("promise_"))).toBe(false);
    await h.close();
  });

  test.each(["light", "dark"] as const)("failed: the error is shown and the day stays (%s)", async (scheme) => {
    const h = await openPage(env.browser, env.server, "today.html", {
      scheme,
      commands: { timeline: busyDay(), promises: [], forget_today: () => { throw new Error("database is locked"); } },
    });
    const { page } = h;
    await page.locator(".tile").first().waitFor();
    await forget(page);
    await page.getByRole("alert").waitFor();
    expect(await page.getByRole("alert").textContent()).toBe("Today could not be forgotten: database is locked");
    expect(await page.locator(".tile").count()).toBe(5);
    await h.shot(`today-forget-failed-${scheme}`);
    await h.close();
  });

  test("a page showing an earlier day follows the day the application forgot", async () => {
    const h = await openPage(env.browser, env.server, "today.html", {
      query: "now=2026-03-10T12:00:00",
      commands: {
        timeline: [event("commit", new Date(2026, 2, 10, 9, 0).toISOString(), "old commit"), event("commit", at("09:00"), "new commit")],
        promises: [],
        forget_today: null,
      },
    });
    const { page } = h;
    await page.locator(".stretch").waitFor();
    await forget(page);
    await page.getByText("Nothing yet today.").waitFor();
    // the old day was not forgotten by the application, and the page now shows today
    const today = new Date().toLocaleDateString("en-US", { weekday: "long", day: "numeric", month: "long" });
    expect(await page.locator(".today-date").textContent()).toBe(today);
    await h.close();
  });
});

describe("the two-step delete button", () => {
  test("Escape keeps, announcing it; clicking again within the deleted phase opens anew", async () => {
    const h = await openPage(env.browser, env.server, "today.html", { commands: { timeline: busyDay(), promises: [], forget_today: null } });
    const { page } = h;
    const main = page.getByRole("button", { name: "Forget today" });
    await main.click();
    expect(await main.getAttribute("aria-expanded")).toBe("true");
    await page.keyboard.press("Escape");
    expect(await main.getAttribute("aria-expanded")).toBe("false");
    await page.getByRole("status").filter({ hasText: "Kept" }).waitFor();
    expect(h.calls.some((c) => c.name === "forget_today")).toBe(false);
    await main.click();
    await page.getByRole("button", { name: "Delete" }).click();
    await page.getByRole("status").filter({ hasText: "Deleted" }).waitFor();
    expect(await page.locator(".delete-btn").getAttribute("data-phase")).toBe("deleted");
    await main.click();
    expect(await main.getAttribute("aria-expanded")).toBe("true");
    expect(await page.locator(".delete-btn").getAttribute("data-phase")).toBe("idle");
    expect(h.calls.filter((c) => c.name === "forget_today")).toHaveLength(1);
    await h.close();
  });
});
