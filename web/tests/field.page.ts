import { beforeEach, describe, expect, test } from "vitest";
import { useBrowserPages, until, type OpenOptions } from "./harness";
import { answerTurn, openField } from "./field-fixtures";
import { event } from "./fixtures";
import { ago } from "./panel-fixtures";

const env = useBrowserPages();
beforeEach(() => env.server.service.reset());
const open = (opts: OpenOptions = {}) => openField(env, opts);

describe("quick-ask page", () => {
  test.each(["light", "dark"] as const)("suggestions, then an answer with its sources (%s)", async (scheme) => {
    env.server.service.script("/agent", [
      { json: { content: { role: "model", parts: [{ functionCall: { name: "tasks" } }] }, calls: [{ id: "c1", name: "tasks", args: {} }] } },
      { ...answerTurn([{ text: "You owe the deck to the client.", refs: ["p1"] }, { text: "It is for atlas.", refs: ["p1", "made-up"] }]), delayMs: 400 },
    ]);
    const h = await open({ scheme });
    const { page } = h;
    const chips = page.locator(".suggestion");
    await chips.first().waitFor();
    expect(await chips.allTextContents()).toEqual(["Where was I?", "What was I doing on atlas?", "What did I do today?", "What do I owe?"]);
    await h.shot(`field-suggestions-${scheme}`);
    await chips.filter({ hasText: "What do I owe?" }).click();
    await page.getByText("Checking your tasks").waitFor();
    await page.locator(".answer-card").waitFor();
    expect(await page.locator(".answer-line").allTextContents()).toEqual(["You owe the deck to the client.1", "It is for atlas.1"]);
    expect(await page.locator(".sources summary").textContent()).toBe("1 source");
    expect(await page.inputValue(".ask-input")).toBe("What do I owe?");
    // the turn carried the tool result and the bearer token
    const turns = env.server.service.requests.filter((r) => r.path === "/agent");
    expect(turns).toHaveLength(2);
    expect(turns[0].headers.authorization).toBe("Bearer test-token");
    expect((turns[1].body as any).contents[2].parts[0].functionResponse.response.results[0].id).toBe("p1");
    const talk = await page.evaluate(() => Object.entries(localStorage).filter(([k]) => k.startsWith("korvel.talk.")));
    expect(JSON.parse(talk[0][1])).toEqual([{ asked: "What do I owe?", said: "You owe the deck to the client. It is for atlas." }]);
    await page.locator(".sources summary").click();
    await h.shot(`field-answer-${scheme}`);
    expect(h.outside).toEqual([]);
    expect(h.console.filter((l) => l.startsWith("pageerror"))).toEqual([]);
    await h.close();
  });

  test("each showing reads the store again: a first folder brings suggestions, deleting everything takes them away", async () => {
    const h = await open({ commands: { timeline: [], promises: [] } });
    const { page } = h;
    await until(() => h.calls.some((c) => c.name === "promises"), "the first load");
    expect(await page.locator(".suggestion").count()).toBe(0);

    h.answer("timeline", [event("commit", ago(5), "fix the parser", "atlas")]);
    await h.emit("field-shown", true);
    await page.locator(".suggestion").first().waitFor();
    expect(await page.locator(".suggestion").allTextContents()).toEqual(["What was I doing on atlas?", "What did I do today?"]);

    h.answer("timeline", []);
    await h.emit("field-shown", false);
    await h.emit("field-shown", true);
    await page.locator(".suggestion").first().waitFor({ state: "detached" });
    expect(await page.locator(".suggestion").count()).toBe(0);
    await h.close();
  });

  test("a task the user owes is filed, not asked", async () => {
    const h = await open({ query: "now=2026-12-17T10:00:00" }); // a Thursday
    await h.page.fill(".ask-input", "owe the client the deck by friday");
    await h.page.press(".ask-input", "Enter");
    await h.page.locator(".owed-chip").waitFor();
    expect(await h.page.locator(".owed-chip").textContent()).toBe("You owe: the client the deck by friday, by 18 Dec");
    const add = h.calls.find((c) => c.name === "promise_add");
    expect(add?.args).toMatchObject({ text: "the client the deck by friday", dueAt: "2026-12-18" });
    expect(Math.abs(Number(add?.args.atMs) - Date.now())).toBeLessThan(600_000); // the time it was filed, not 0
    expect(env.server.service.requests).toHaveLength(0);
    await h.shot("field-owed-light");
    await h.close();
  });

  test.each([
    [{ status: 401, json: {} }, "Not sure. Sign in to Korvel (Settings) to get answers."],
    [{ status: 500, json: { error: "model overloaded" } }, "Not sure. Korvel couldn't reach its answer model. Try again in a moment. (model overloaded)"],
  ])("a failed answer becomes a card: %j", async (reply, text) => {
    env.server.service.script("/agent", [reply]);
    const h = await open();
    await h.page.fill(".ask-input", "what broke?");
    await h.page.press(".ask-input", "Enter");
    await h.page.locator(".answer-card").waitFor();
    expect(await h.page.locator(".answer-line").textContent()).toBe(text);
    await h.close();
  });

  test("service text is shown as text, never as markup", async () => {
    const evil = '<img src="x" onerror="window.__pwned=1">bold';
    env.server.service.script("/agent", [
      { json: { content: { role: "model", parts: [{ functionCall: {} }] }, calls: [{ name: "tasks", args: {} }] } },
      answerTurn([{ text: evil, refs: ["p1"] }], "<b>topic</b>"),
    ]);
    const h = await open();
    await h.page.fill(".ask-input", "anything");
    await h.page.press(".ask-input", "Enter");
    await h.page.locator(".answer-card").waitFor();
    expect(await h.page.locator(".answer-topic").textContent()).toBe("<b>topic</b>");
    expect(await h.page.locator(".answer-line").textContent()).toBe(evil + "1");
    expect(await h.page.locator(".answer-card img").count()).toBe(0);
    expect(await h.page.evaluate(() => (window as any).__pwned)).toBeUndefined();
    await h.close();
  });

});
