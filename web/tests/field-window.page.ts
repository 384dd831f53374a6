import { beforeEach, describe, expect, test } from "vitest";
import { useBrowserPages, until, type OpenOptions } from "./harness";
import { answerTurn, openField } from "./field-fixtures";

const env = useBrowserPages();
beforeEach(() => env.server.service.reset());
const open = (opts: OpenOptions = {}) => openField(env, opts);

describe("quick-ask window", () => {
  test("typing while an answer is pending drops it", async () => {
    env.server.service.script("/agent", [{ ...answerTurn([{ text: "late", refs: [] }]), delayMs: 600 }]);
    const h = await open();
    await h.page.fill(".ask-input", "first");
    await h.page.press(".ask-input", "Enter");
    await h.page.locator(".waiting").waitFor();
    await h.shot("field-thinking-light");
    await h.page.fill(".ask-input", "first!");
    await new Promise((r) => setTimeout(r, 900));
    expect(await h.page.locator(".answer-card").count()).toBe(0);
    await h.close();
  });

  test("the page reports its height and takes the room it is given", async () => {
    const h = await open({ commands: { field_height: () => 834.7 } });
    await until(() => h.calls.some((c) => c.name === "field_height"), "a height report");
    const first = h.calls.find((c) => c.name === "field_height")!;
    expect(Number.isInteger(first.args.height)).toBe(true);
    expect(first.args.height as number).toBeGreaterThan(40);
    await h.page.waitForFunction(() => document.querySelector(".ask-root")?.getAttribute("style")?.includes("--room: 834px"));
    // a taller page reports again
    const before = h.calls.filter((c) => c.name === "field_height").length;
    env.server.service.script("/agent", [answerTurn([{ text: "x", refs: [] }])]);
    await h.page.fill(".ask-input", "q");
    await h.page.press(".ask-input", "Enter");
    await h.page.locator(".answer-card").waitFor();
    await until(() => h.calls.filter((c) => c.name === "field_height").length > before, "a new height report");
    await h.close();
  });

  test("a press on the backdrop closes the panel; one on the pill does not", async () => {
    const h = await open();
    await h.page.locator(".ask-input:focus").waitFor();
    await h.page.mouse.click(300, 28);
    await h.page.waitForTimeout(200);
    expect(h.calls.some((c) => c.name === "field_toggle")).toBe(false);
    await h.page.mouse.click(300, 400);
    await until(() => h.calls.some((c) => c.name === "field_toggle"), "field_toggle");
    await h.close();
  });

  test("Escape closes the panel through the application", async () => {
    const h = await open();
    await h.page.locator(".ask-input:focus").waitFor();
    await h.page.keyboard.press("Escape");
    await until(() => h.calls.some((c) => c.name === "field_toggle"), "field_toggle");
    await h.close();
  });
});

test.each([false, true])("the orb draws its dots (reduced motion: %s)", async (reducedMotion) => {
  const h = await open({ reducedMotion });
  const canvas = h.page.locator(".pill canvas");
  await canvas.waitFor();
  await h.page.waitForTimeout(200);
  const lit = await canvas.evaluate((c: HTMLCanvasElement) => {
    const data = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 0) n++;
    return n;
  });
  expect(lit).toBeGreaterThan(0);
  await h.close();
});
