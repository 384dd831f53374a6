import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Browser } from "playwright-core";
import { launchBrowser, openPage, PageServer } from "./harness";
import { at, event } from "./fixtures";

let browser: Browser;
let server: PageServer;
beforeAll(async () => {
  [browser, server] = await Promise.all([launchBrowser(), new PageServer().start()]);
});
afterAll(async () => {
  await browser?.close();
  await server?.stop();
});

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
    const h = await openPage(browser, server, "today.html", {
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
