// Text the pages do not choose: a 200-character name with no blank, right-to-left lines,
// a pasted link in a transcript. Each must stay inside its box (cut with an ellipsis and
// whole in a tooltip, or wrapped) and read in its own direction.
import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { openPage, until, useBrowserPages } from "./harness";
import { at, event, task } from "./fixtures";
import { ago, busyApp, onboarded } from "./panel-fixtures";
import { answerTurn, openField } from "./field-fixtures";

const env = useBrowserPages();

export const LONG_NAME = "atlas-" + "x".repeat(194);
export const ARABIC = "هل انتهى التصدير؟ 🙂";
export const HEBREW = "לשלוח לדנה את התוכנית!";

/** Every scrolling box and the page itself: how far each reaches past its right edge. */
export function sideways(page: Page): Promise<{ what: string; over: number }[]> {
  return page.evaluate(() => {
    const boxes = [document.documentElement, ...document.querySelectorAll<HTMLElement>(".scroll, .view, .pane")];
    return boxes
      .map((el) => ({ what: el.className || el.tagName, over: el.scrollWidth - el.clientWidth }))
      .filter((b) => b.over > 0);
  });
}

/** Elements matching `selector` whose box reaches past the right edge of the window. */
function pastTheEdge(page: Page, selector: string): Promise<string[]> {
  return page.evaluate((s) => {
    const right = document.documentElement.clientWidth;
    return [...document.querySelectorAll<HTMLElement>(s)]
      .filter((el) => el.getBoundingClientRect().right > right + 0.5)
      .map((el) => el.className);
  }, selector);
}

/** The resolved direction of the first element that shows `text`. */
function direction(page: Page, text: string): Promise<string> {
  return page.getByText(text, { exact: true }).first().evaluate((el) => getComputedStyle(el).direction);
}

describe("a very long project name", () => {
  test.each([
    ["light", { width: 420, height: 700 }],
    ["dark", { width: 380, height: 560 }],
  ] as const)("Home's lists keep it inside the view, whole in a tooltip (%s, %o)", async (scheme, viewport) => {
    const app = busyApp();
    app.timeline = [event("commit", ago(30), "Fix the retry loop", LONG_NAME), event("note", ago(5), ARABIC, "atlas")];
    const h = await openPage(env.browser, env.server, "index.html", { scheme, viewport, commands: app });
    const { page } = h;
    await onboarded(page);
    await page.getByRole("heading", { name: "Lately" }).waitFor();
    expect(await sideways(page)).toEqual([]);
    expect(await pastTheEdge(page, ".lately-text small, .lately-text b")).toEqual([]);
    expect(await page.getByText(LONG_NAME, { exact: true }).getAttribute("title")).toBe(LONG_NAME);
    expect(await direction(page, ARABIC)).toBe("rtl");
    await h.shot(`long-name-home-${scheme}-${viewport.width}`);
    await h.close();
  });

  test.each(["light", "dark"] as const)("Today's stretch keeps its time in sight; an icon stays with its label (%s)", async (scheme) => {
    const events = [
      event("commit", at("10:00"), "Fix the retry loop in the importer that drops a batch when the disk is full", LONG_NAME),
      event("commit", at("10:05"), "Parse the new config format", LONG_NAME),
      event("note", at("10:06"), HEBREW, LONG_NAME),
      event("edit", at("10:07"), "edited a-file-with-a-long-name-" + "y".repeat(60) + ".ts", LONG_NAME, "/src/y.ts"),
    ];
    const h = await openPage(env.browser, env.server, "today.html", { scheme, viewport: { width: 380, height: 640 }, commands: { timeline: events, promises: [] } });
    const { page } = h;
    await page.locator(".stretch-time").waitFor();
    expect(await sideways(page)).toEqual([]);
    expect(await pastTheEdge(page, ".stretch-time, .stretch-head b, .stretch-event")).toEqual([]);
    expect(await page.locator(".stretch-time").first().textContent()).toBe("10:00 to 10:07");
    expect(await page.locator(".stretch-head b").first().getAttribute("title")).toBe(LONG_NAME);
    expect(await direction(page, HEBREW)).toBe("rtl");
    // each event's icon sits on the line where its text begins
    const apart = await page.locator(".stretch-event").evaluateAll((els) =>
      els.map((el) => {
        const icon = el.querySelector(".kind-icon")!.getBoundingClientRect();
        const text = [...el.childNodes].find((n) => n.nodeType === Node.TEXT_NODE)!;
        const range = document.createRange();
        range.setStart(text, 0);
        range.setEnd(text, 1);
        return Math.abs(range.getBoundingClientRect().bottom - icon.bottom);
      }),
    );
    for (const gap of apart) expect(gap).toBeLessThan(8);
    await h.shot(`long-name-today-${scheme}`);
    await h.close();
  });
});

describe("right-to-left tasks", () => {
  test.each(["light", "dark"] as const)("each task row takes its own direction (%s)", async (scheme) => {
    const app = busyApp();
    app.promises = [task("p1", HEBREW, { project: "atlas" }), task("p2", "Review the onboarding copy"), task("p3", ARABIC)];
    const h = await openPage(env.browser, env.server, "index.html", { scheme, commands: app });
    const { page } = h;
    await onboarded(page);
    await page.getByRole("heading", { name: /^Open promises/ }).waitFor();
    expect(await direction(page, HEBREW)).toBe("rtl");
    expect(await direction(page, ARABIC)).toBe("rtl");
    expect(await direction(page, "Review the onboarding copy")).toBe("ltr");
    await h.shot(`rtl-tasks-${scheme}`);
    await h.close();
  });
});

describe("keyboard", () => {
  test.each(["light", "dark"] as const)("the new-task input shows the focus ring when reached with Tab (%s)", async (scheme) => {
    const h = await openPage(env.browser, env.server, "index.html", { scheme, commands: busyApp() });
    const { page } = h;
    await onboarded(page);
    await page.getByRole("heading", { name: /^Open promises/ }).getByRole("button", { name: "View all" }).click();
    const input = page.locator(".new-task input");
    await input.waitFor();
    for (let i = 0; i < 40 && !(await input.evaluate((el) => el === document.activeElement)); i++) await page.keyboard.press("Tab");
    expect(await input.evaluate((el) => el === document.activeElement)).toBe(true);
    const ring = await input.evaluate((el) => {
      const s = getComputedStyle(el);
      return { style: s.outlineStyle, width: parseFloat(s.outlineWidth) };
    });
    expect(ring.style).not.toBe("none");
    expect(ring.width).toBeGreaterThan(0);
    await h.shot(`new-task-focus-${scheme}`);
    await h.close();
  });
});

describe("honest words", () => {
  test("Forget today in the day summary takes today's events off Home at once", async () => {
    const app = busyApp();
    const h = await openPage(env.browser, env.server, "index.html", { commands: app });
    const { page } = h;
    await onboarded(page);
    await page.getByRole("heading", { name: "Lately" }).waitFor();
    expect(await page.getByText("edited main.ts").count()).toBe(1);
    // the other window forgot today: the application tells every page
    h.answer("timeline", (app.timeline as { ts: string }[]).filter((e) => Date.now() - Date.parse(e.ts) > 24 * 3_600_000));
    await h.emit("timeline-forgotten", true);
    await page.waitForFunction(() => !document.body.textContent?.includes("edited main.ts"));
    expect(await page.getByText("2 commits").count()).toBe(1);
    await h.close();
  });

  test.each(["light", "dark"] as const)("the quick-ask placeholder with voice on fits its pill (%s)", async (scheme) => {
    const h = await openField(env, {
      scheme,
      viewport: { width: 420, height: 480 },
      commands: { voice_setting: true, voice_name: "male", voice_start: null, voice_stop: null },
      shell: { "field.shortcut": { accelerator: "Control+Alt+KeyK", working: true, why: "" } },
    });
    const { page } = h;
    await until(() => h.calls.some((c) => c.name === "voice_setting"), "voice_setting");
    await page.waitForFunction(() => document.querySelector<HTMLInputElement>(".ask-input")?.placeholder.includes("Ctrl+Alt+K"));
    const fit = await page.locator(".ask-input").evaluate((el) => {
      const input = el as HTMLInputElement;
      const s = getComputedStyle(input, "::placeholder");
      const ctx = document.createElement("canvas").getContext("2d")!;
      ctx.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
      const box = getComputedStyle(input);
      const room = input.clientWidth - parseFloat(box.paddingLeft) - parseFloat(box.paddingRight);
      return { text: input.placeholder, need: ctx.measureText(input.placeholder).width, room };
    });
    expect(fit.text).toBe("Ask anything, or hold Ctrl+Alt+K to talk");
    expect(fit.need).toBeLessThanOrEqual(fit.room);
    await h.shot(`field-placeholder-voice-${scheme}`);
    await h.close();
  });

  test.each(["light", "dark"] as const)("a right-to-left question and a long or right-to-left answer topic read in their own direction (%s)", async (scheme) => {
    env.server.service.reset();
    env.server.service.script("/agent", [answerTurn([{ text: "The export is done.", refs: [] }], ARABIC + " " + LONG_NAME)]);
    const h = await openField(env, { scheme, viewport: { width: 420, height: 480 } });
    const { page } = h;
    await page.locator(".ask-input").fill(ARABIC);
    expect(await page.locator(".ask-input").evaluate((el) => getComputedStyle(el).direction)).toBe("rtl");
    await page.locator(".ask-input").press("Enter");
    await page.locator(".answer-topic").waitFor();
    const topic = await page.locator(".answer-topic").evaluate((el) => ({
      direction: getComputedStyle(el).direction,
      inside: el.getBoundingClientRect().right <= el.closest(".answer-card")!.getBoundingClientRect().right + 0.5,
    }));
    expect(topic).toEqual({ direction: "rtl", inside: true });
    expect(await sideways(page)).toEqual([]);
    await h.shot(`field-rtl-long-topic-${scheme}`);
    await h.close();
  });
});
