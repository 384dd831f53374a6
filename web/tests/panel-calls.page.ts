import { describe, expect, test } from "vitest";
import { openPage, until, useBrowserPages, type PageHandle } from "./harness";
import { ago, busyApp, onboarded } from "./panel-fixtures";

const env = useBrowserPages();
const SID = "3f1c2a9e-7b1d-4c55-9a11-0c2b7e6d4f10";

function callApp(more: Record<string, unknown> = {}): Record<string, unknown> {
  let me = 0;
  let them = 0;
  return {
    ...busyApp(),
    source_projects: [],
    capture_source: { kind: "window", label: "Weekly sync — Chromium" },
    capture_start: SID,
    capture_counts: () => [(me += 8), (them += 8), 420, 300],
    capture_watch_available: true,
    session_connected: true,
    session_send: true,
    consent_shown: null,
    consent_told: null,
    capture_stop: null,
    capture_keep: null,
    capture_share: null,
    set_keep: true,
    scan: [],
    promise_add: true,
    promise_dismiss: true,
    ...more,
  };
}

const seg = (id: string, speaker: "me" | "them", text: string, startMs: number, name?: string) =>
  ({ t: "segment", segment: { id, sessionId: SID, speaker, text, startMs, endMs: startMs + 2000, isFinal: true, ...(name ? { name } : {}) } });

/** A recorded stretch of a call: the `panel` payloads as the application emits them. */
const recorded = [
  { t: "status", status: "live", elapsedMs: 0, sharing: false },
  seg("s1", "them", "Where are we with the billing migration?", 1000, "Dana"),
  seg("s2", "me", "The export is done, the cutover is next week.", 4000),
  { t: "card", card: { id: "c1", sessionId: SID, eventId: "e1", topic: "Billing migration", answer: "The export finished on Monday; the cutover is planned for the 14th.", sources: [{ kind: "git", title: "Finish the billing export", ref: "https://git.example.test/atlas/commit/1" }], confidence: "confirmed", status: "ready", createdAt: new Date().toISOString() } },
  { t: "reading", reading: { sessionId: SID, atMs: 9000, viewId: "Release checklist", confidence: "likely", summary: "Three items left before release", blockers: ["the billing export owner"], deltas: [], suggestions: [] } },
  { t: "promise", promise: { id: "p1", sessionId: SID, text: "Send Dana the cutover plan", atMs: 12000, status: "open", dueAt: "2026-12-19" } },
  { t: "draft", draft: { id: "d1", kind: "email", tier: "recommend", title: "Email Dana the cutover plan", preview: "Hi Dana, here is the plan…", payload: {}, evidence: ["Send Dana the cutover plan"], status: "draft" } },
  { t: "error", code: "asr", message: "Transcription paused for a moment" },
  { t: "status", status: "live", elapsedMs: 15000, sharing: true },
  "not a message",
  { t: "card" },
];

async function startCall(h: PageHandle) {
  await onboarded(h.page);
  await h.page.locator("button.start").click();
  await h.page.getByRole("heading", { name: "New call" }).waitFor();
  await h.page.getByRole("button", { name: "Start call" }).click();
  await h.page.getByRole("button", { name: "Stop" }).waitFor();
}

describe("live call", () => {
  test.each(["light", "dark"] as const)("a recorded call replayed into the live view (%s)", async (scheme) => {
    env.server.service.reset();
    env.server.service.on("/health", () => ({ json: { ok: true, transcriptionConfigured: true } }));
    env.server.service.on("/promise-check", () => ({ json: { promise: true, task: "Send Dana the cutover plan by Friday" } }));
    const h = await openPage(env.browser, env.server, "index.html", { scheme, commands: callApp(), viewport: { width: 520, height: 760 } });
    await startCall(h);
    expect(h.calls.find((c) => c.name === "capture_start")?.args).toEqual({ share: false, keep: true, recordVideo: false, microphoneOnly: false });
    expect(h.calls.find((c) => c.name === "consent_shown")?.args).toEqual({ id: SID, disclosure: "I use Korvel to take notes during calls. No bot joins the meeting." });
    for (const m of recorded) await h.emit("panel", typeof m === "string" ? m : JSON.stringify(m));
    const { page } = h;
    await page.getByText("Send Dana the cutover plan by Friday").first().waitFor();
    await page.getByText("Looks like they are sharing. Watch their screen?").waitFor();
    expect(await page.locator(".live-card-topic").allTextContents()).toEqual(["Billing migration", "Release checklist"]);
    await page.getByText("Three items left before release Check: the billing export owner").waitFor();
    await page.getByText("Transcription paused for a moment").waitFor();
    expect(await page.getByRole("button", { name: /^Queue/ }).textContent()).toBe("Queue1");
    await until(() => h.calls.some((c) => c.name === "promise_add"), "promise_add");
    await h.shot(`panel-live-call-${scheme}`);

    // Watch from the hint, a typed question, then Stop: the ended view opens the queue
    await page.locator(".hint").getByRole("button", { name: "Watch" }).click();
    await until(() => h.calls.some((c) => c.name === "capture_share"), "capture_share");
    await page.getByRole("button", { name: "Call", exact: true }).click();
    await page.getByLabel("Ask").fill("What did we promise Dana?");
    await page.getByRole("button", { name: "Ask", exact: true }).click();
    await until(() => h.calls.some((c) => c.name === "session_send" && String(c.args.msg).includes('"t":"ask"')), "the ask message");
    await page.getByRole("button", { name: "Stop" }).click();
    await page.getByText(/promise(s)?\. You didn't have to say "let me check" once\./).waitFor();
    await page.getByText("Email Dana the cutover plan").waitFor();
    await h.shot(`panel-call-ended-${scheme}`);
    const sent = h.calls.filter((c) => c.name === "session_send").map((c) => JSON.parse(String(c.args.msg)).t);
    expect(sent).toEqual(["ask", "bye"]);
    expect(h.outside).toEqual([]);
    await h.close();
  });

  test("a service that is not ready keeps the set-up open with its sentence", async () => {
    env.server.service.reset();
    env.server.service.on("/health", () => ({ status: 503, json: {} }));
    const h = await openPage(env.browser, env.server, "index.html", { commands: callApp() });
    await onboarded(h.page);
    await h.page.locator("button.start").click();
    await h.page.getByRole("button", { name: "Start call" }).click();
    await h.page.getByText("Korvel's local service isn't ready. Open Settings and try again. This call has not been captured.").waitFor();
    expect(h.calls.map((c) => c.name)).not.toContain("capture_start");
    await h.close();
  });

  test("heard questions: one answer per card id, unanswered ones go; an ask keeps its empty answer", async () => {
    env.server.service.reset();
    env.server.service.on("/health", () => ({ json: { transcriptionConfigured: true } }));
    env.server.service.on("/agent", () => ({ json: { content: { role: "model", parts: [{ text: "" }] }, answer: { topic: "Nothing found", sentences: [], sure: false } } }));
    const h = await openPage(env.browser, env.server, "index.html", { commands: callApp({ session_connected: true }) });
    await startCall(h);
    const q = { t: "card", card: { id: "q1", sessionId: SID, question: "Who owns the billing export?", kind: "question", topic: "Billing export owner", answer: "", sources: [], confidence: "unsure", status: "fetching", createdAt: new Date().toISOString() } };
    await h.emit("panel", JSON.stringify(q));
    await h.emit("panel", JSON.stringify(q));
    await h.emit("panel", JSON.stringify({ t: "card", card: { ...q.card, id: "a1", kind: "ask", question: "What did we ship last week?", topic: "Last week" } }));
    await until(() => env.server.service.requests.filter((r) => r.path === "/agent").length >= 2, "two agent runs");
    await h.page.waitForFunction(() => !document.body.textContent?.includes("Billing export owner"));
    await h.page.getByRole("button", { name: /Last week/ }).click();
    await h.page.getByText("Nothing in your sources answers that.").waitFor();
    const asked = env.server.service.requests.filter((r) => r.path === "/agent" && JSON.stringify(r.body).includes("Who owns the billing export?"));
    expect(asked).toHaveLength(1);
    await h.close();
  });

  test("a send the application refuses shows its sentence in the call", async () => {
    env.server.service.reset();
    env.server.service.on("/health", () => ({ json: { transcriptionConfigured: true } }));
    const h = await openPage(env.browser, env.server, "index.html", { commands: callApp({
      session_send: () => { throw new Error("The live link has ended."); },
    }) });
    await startCall(h);
    await h.page.getByLabel("Ask").fill("What did we ship?");
    await h.page.getByRole("button", { name: "Ask", exact: true }).click();
    await h.page.locator(".sys", { hasText: "The live link has ended." }).waitFor();
    await h.close();
  });

  test.each<[string, Record<string, unknown>, string[]]>([
    ["everything deleted", { delete_call: true, consent_objected: null }, ["Stopped. Everything from that call is deleted from this computer."]],
    ["a failed deletion is shown", { delete_call: () => { throw new Error("database is locked"); }, consent_objected: null },
      ["Stopped, but not everything from that call could be deleted from this computer.", "The call's notes, transcript and recording could not be deleted: database is locked"]],
    ["a failed objection record is shown", { delete_call: true, consent_objected: () => { throw new Error("disk full"); } },
      ["Stopped, but not everything from that call could be deleted from this computer.", "The objection could not be recorded: disk full"]],
  ])("someone objects: %s", async (name, answers, texts) => {
    env.server.service.reset();
    env.server.service.on("/health", () => ({ json: { transcriptionConfigured: true } }));
    const h = await openPage(env.browser, env.server, "index.html", { commands: callApp(answers) });
    await startCall(h);
    await h.page.getByRole("button", { name: "Someone objected" }).click();
    await h.page.getByRole("button", { name: "Stop and delete" }).click();
    for (const t of texts) await h.page.getByText(t).waitFor();
    if (texts.length > 1) expect(await h.page.getByText("Everything from that call is deleted").count()).toBe(0);
    expect(h.calls.filter((c) => ["capture_keep", "capture_stop", "delete_call", "consent_objected"].includes(c.name)).map((c) => c.name))
      .toEqual(["capture_keep", "capture_stop", "delete_call", "consent_objected"]);
    if (name === "a failed deletion is shown") await h.shot("panel-objection-failed");
    await h.close();
  });
});

const detail = {
  id: "call-1", title: "Weekly sync", startedAt: ago(40), endedAt: ago(8), hasRecording: false, project: "atlas", cleaned: false, toldAt: ago(39),
  segments: [
    { id: "a", speaker: "them", name: "Dana", text: "Where are we with billing?", startMs: 1000, endMs: 3000 },
    { id: "b", speaker: "them", name: "Dana", text: "Is the export done?", startMs: 3000, endMs: 5000 },
    { id: "c", speaker: "them", name: null, text: "And the dashboard?", startMs: 5000, endMs: 7000 },
    { id: "d", speaker: "me", name: null, text: "Export done, cutover on the 14th.", startMs: 8000, endMs: 11000 },
  ],
  moments: [{ kind: "promise", text: "Send Dana the cutover plan" }],
  tasks: [{ id: "t1", text: "Send Dana the cutover plan", status: "open", atMs: 12000 }],
};

describe("new call", () => {
  test.each(["light", "dark"] as const)("the work context list opens inside the window; Start says why it waits (%s)", async (scheme) => {
    const h = await openPage(env.browser, env.server, "index.html", { scheme, commands: callApp({
      capture_source: null,
      source_projects: [{ path: "/home/ana/code/atlas", name: "atlas" }, { path: "/home/ana/code/borealis", name: "borealis" }],
    }) });
    const { page } = h;
    await onboarded(page);
    await page.locator("button.start").click();
    await page.getByRole("heading", { name: "New call" }).waitFor();
    const start = page.getByRole("button", { name: "Start call" });
    expect(await start.isDisabled()).toBe(true);
    expect(await page.locator(".start-hint").textContent()).toBe("Choose a work context to start the call.");

    await page.getByRole("button", { name: "Project" }).click();
    const list = page.getByRole("listbox", { name: "Project" });
    await list.waitFor();
    const box = (await list.boundingBox())!;
    const width = page.viewportSize()!.width;
    expect(box.x).toBeGreaterThanOrEqual(0);
    expect(box.x + box.width).toBeLessThanOrEqual(width);
    // every option is whole: none starts left of the window
    for (const option of await page.getByRole("option").all()) expect((await option.boundingBox())!.x).toBeGreaterThanOrEqual(0);
    await h.shot(`panel-new-call-context-${scheme}`);
    await page.getByRole("option", { name: "All projects" }).click();

    expect(await page.locator(".start-hint").textContent()).toBe("Choose a screen, window or app, or Microphone only, to start the call.");
    await h.shot(`panel-new-call-hint-${scheme}`);
    await page.getByRole("button", { name: /Microphone only/ }).click();
    expect(await start.isDisabled()).toBe(false);
    expect(await page.locator(".start-hint").count()).toBe(0);
    await h.close();
  });
});

describe("calls list and details", () => {
  test.each(["light", "dark"] as const)("fixture calls: list, summary from the service, tasks and transcript (%s)", async (scheme) => {
    env.server.service.reset();
    env.server.service.on("/call-summary", () => ({ json: {
      title: "Billing cutover sync", summary: "The export is done; the cutover is on the 14th.", decisions: ["Cut over on the 14th"],
      actionItems: [{ text: "send dana the cutover plan", owner: "me" }, { text: "Check the dashboard numbers", owner: "them" }], openQuestions: [],
    } }));
    const h = await openPage(env.browser, env.server, "index.html", { scheme, commands: {
      ...callApp(),
      calls_list: [{ id: "call-1", title: "Weekly sync", when: ago(40), open: 1, told: ago(39) }, { id: "call-2", title: "Customer check-in", when: ago(1800), open: 0, told: null }],
      call_detail: ({ id }: Record<string, unknown>) => (id === "call-1" ? detail : null),
      call_summary_get: null, call_summary_put: null, call_title_put: null,
    } });
    const { page } = h;
    await onboarded(page);
    await page.getByRole("heading", { name: /^Recent/ }).getByRole("button", { name: "View all" }).click();
    await page.getByRole("heading", { name: "Calls" }).waitFor();
    await page.getByText("1 open").waitFor();
    await h.shot(`panel-calls-list-${scheme}`);
    await page.getByText("Weekly sync").click();
    await page.getByRole("heading", { name: "Billing cutover sync" }).waitFor();
    await page.getByText("Cut over on the 14th").waitFor();
    expect(await page.getByText(/ · 32 min$/).count()).toBe(1);
    await h.shot(`panel-call-summary-${scheme}`);
    const put = h.calls.find((c) => c.name === "call_summary_put")!.args;
    expect((put.lines as { title: string }[])[0].title).toBe("Billing cutover sync");
    expect(h.calls.find((c) => c.name === "call_title_put")?.args).toEqual({ id: "call-1", title: "Billing cutover sync" });

    // the first action item matches the existing task and is not offered again
    await page.getByRole("tab", { name: "Tasks 2" }).click();
    await page.getByText("Check the dashboard numbers").waitFor();
    expect(await page.getByRole("button", { name: "Add to tasks" }).count()).toBe(1);
    await page.getByRole("button", { name: "Add to tasks" }).click();
    await page.getByText("Added").waitFor();
    expect(h.calls.find((c) => c.name === "promise_add")?.args).toEqual({ id: "call-1:1".replace(/^/, "call:"), text: "Check the dashboard numbers", dueAt: null, sessionId: "call-1" });

    await page.getByRole("tab", { name: "Transcript" }).click();
    expect(await page.locator(".turn b").allTextContents()).toEqual(["Dana", "Other side", "You"]);
    await page.getByText("Audio isn't saved.", { exact: false }).waitFor();
    await h.shot(`panel-call-transcript-${scheme}`);
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("heading", { name: "Calls" }).waitFor();
    expect(h.outside).toEqual([]);
    await h.close();
  });

  test("a summary refused because the user is signed out says to sign in", async () => {
    env.server.service.reset();
    env.server.service.on("/call-summary", () => ({ status: 401, json: { message: "unauthorized" } }));
    const h = await openPage(env.browser, env.server, "index.html", { commands: {
      ...callApp(),
      api_token: "",
      calls_list: [{ id: "call-1", title: "Weekly sync", when: ago(40), open: 1, told: ago(39) }],
      call_detail: ({ id }: Record<string, unknown>) => (id === "call-1" ? detail : null),
      call_summary_get: null, call_summary_put: null, call_title_put: null,
    } });
    const { page } = h;
    await onboarded(page);
    await page.getByRole("heading", { name: /^Recent/ }).getByRole("button", { name: "View all" }).click();
    await page.getByText("Weekly sync").click();
    await page.getByText("Sign in to Korvel (Settings) to get answers. The transcript is below.").waitFor();
    expect(h.calls.some((c) => c.name === "call_summary_put")).toBe(false);
    await h.close();
  });

  test("back from a call's details, the list shows what the details changed", async () => {
    env.server.service.reset();
    env.server.service.on("/call-summary", () => ({ json: {
      title: "Billing cutover sync", summary: "The cutover is on the 14th.", decisions: [], openQuestions: [],
      actionItems: [{ text: "Check the dashboard numbers", owner: "them" }],
    } }));
    // the application's side: a stored title and open count that the commands change
    const stored = { title: "Weekly sync", open: 1 };
    const h = await openPage(env.browser, env.server, "index.html", { commands: {
      ...callApp(),
      calls_list: () => [{ id: "call-1", title: stored.title, when: ago(40), open: stored.open, told: null }],
      call_detail: () => ({ ...detail, title: stored.title }),
      call_summary_get: null, call_summary_put: null,
      call_title_put: ({ title }: Record<string, unknown>) => void (stored.title = String(title)),
      promise_add: () => ((stored.open += 1), true),
    } });
    const { page } = h;
    await onboarded(page);
    await page.getByRole("heading", { name: /^Recent/ }).getByRole("button", { name: "View all" }).click();
    await page.getByText("1 open").waitFor();
    await page.getByText("Weekly sync").click();
    await page.getByRole("heading", { name: "Billing cutover sync" }).waitFor();
    await page.getByRole("tab", { name: "Tasks 2" }).click();
    await page.getByRole("button", { name: "Add to tasks" }).click();
    await page.getByText("Added").waitFor();
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByText("2 open").waitFor();
    expect(await page.locator(".call-row .clipped, .call-row").first().textContent()).toContain("Billing cutover sync");
    expect(await page.getByText("Weekly sync").count()).toBe(0);
    await h.close();
  });

  test.each(["light", "dark"] as const)("a call deleted from the keyboard leaves the focus on the next row, then on the list (%s)", async (scheme) => {
    let calls = [
      { id: "call-1", title: "Weekly sync", when: ago(40), open: 1, told: null },
      { id: "call-2", title: "Customer check-in", when: ago(1800), open: 0, told: null },
    ];
    const h = await openPage(env.browser, env.server, "index.html", { scheme, commands: {
      ...callApp(),
      calls_list: () => calls,
      delete_call: ({ id }: Record<string, unknown>) => ((calls = calls.filter((c) => c.id !== id)), true),
    } });
    const { page } = h;
    await onboarded(page);
    await page.getByRole("heading", { name: /^Recent/ }).getByRole("button", { name: "View all" }).click();
    await page.getByRole("heading", { name: "Calls" }).waitFor();
    const deleteFocused = async () => {
      await page.keyboard.press("Enter");
      await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
    };
    await page.getByRole("button", { name: "Delete this call" }).first().focus();
    await deleteFocused();
    await page.getByText("Weekly sync").waitFor({ state: "detached" });
    await page.waitForFunction(() => document.activeElement?.closest(".row")?.textContent?.includes("Customer check-in") === true);
    await h.shot(`calls-list-deleted-focus-${scheme}`);
    await page.getByRole("button", { name: "Delete this call" }).focus();
    await deleteFocused();
    await page.getByText("No saved calls yet.").waitFor();
    await page.waitForFunction(() => document.activeElement !== document.body && document.activeElement?.closest(".view.calls") !== null);
    await h.close();
  });

  test("a call that cannot be opened, and an empty list", async () => {
    const h = await openPage(env.browser, env.server, "index.html", { commands: { ...callApp(), calls_list: [], call_detail: null } });
    await onboarded(h.page);
    await h.page.getByRole("heading", { name: /^Recent/ }).getByRole("button", { name: "View all" }).click();
    await h.page.getByText("No saved calls yet.").waitFor();
    await h.close();
  });
});

describe("outside text in the call views", () => {
  const LONG = "Call · atlas-" + "x".repeat(194);
  const LINK = "https://git.example.test/atlas/compare/" + "0123456789abcdef".repeat(8) + "?expand=1";
  const ARABIC = "هل انتهى التصدير؟ 🙂";

  test.each(["light", "dark"] as const)("a long title, a pasted link and a right-to-left line stay inside the details (%s)", async (scheme) => {
    // no summary service: an earlier test's summary would rename the call under the test
    env.server.service.reset();
    const long = {
      ...detail, title: LONG,
      segments: [
        { id: "a", speaker: "them", name: "Dana", text: ARABIC, startMs: 1000, endMs: 3000 },
        { id: "b", speaker: "me", name: null, text: "Here it is: " + LINK, startMs: 4000, endMs: 6000 },
      ],
    };
    const h = await openPage(env.browser, env.server, "index.html", { scheme, viewport: { width: 380, height: 640 }, commands: {
      ...callApp(),
      calls_list: [{ id: "call-1", title: LONG, when: ago(40), open: 1, told: null }],
      call_detail: () => long,
      call_summary_get: null, call_summary_put: null, call_title_put: null,
    } });
    const { page } = h;
    await onboarded(page);
    await page.getByRole("heading", { name: /^Recent/ }).getByRole("button", { name: "View all" }).click();
    await page.getByRole("heading", { name: "Calls" }).waitFor();
    await page.locator(".clipped-text").first().click();
    await page.getByRole("heading", { name: LONG }).waitFor();
    await page.getByRole("tab", { name: "Transcript" }).click();
    await page.getByText(ARABIC).waitFor();
    const overflow = await page.evaluate(() => {
      const right = document.documentElement.clientWidth;
      const over = [...document.querySelectorAll<HTMLElement>(".call-detail h1, .turn, .turn-text")].filter((el) => el.getBoundingClientRect().right > right + 0.5);
      const scroll = document.querySelector<HTMLElement>(".scroll")!;
      return { over: over.map((el) => el.className || el.tagName), sideways: scroll.scrollWidth - scroll.clientWidth };
    });
    expect(overflow).toEqual({ over: [], sideways: 0 });
    expect(await page.getByText(ARABIC).evaluate((el) => getComputedStyle(el).direction)).toBe("rtl");
    expect(await page.getByRole("heading", { name: LONG }).evaluate((el) => getComputedStyle(el).direction)).toBe("ltr");
    await h.shot(`call-details-long-${scheme}`);
    await h.close();
  });

  test.each(["light", "dark"] as const)("key moments: a long word wraps beside its whole icon, a right-to-left line reads right to left (%s)", async (scheme) => {
    env.server.service.reset();
    const HEBREW = "לשלוח לדנה את התוכנית!";
    const moments = { ...detail, moments: [{ kind: "promise", text: LONG }, { kind: "decision", text: ARABIC }, { kind: "question", text: HEBREW }] };
    const h = await openPage(env.browser, env.server, "index.html", { scheme, viewport: { width: 380, height: 640 }, commands: {
      ...callApp(),
      calls_list: [{ id: "call-1", title: "Weekly sync", when: ago(40), open: 1, told: null }],
      call_detail: () => moments,
      call_summary_get: null, call_summary_put: null, call_title_put: null,
    } });
    const { page } = h;
    await onboarded(page);
    await page.getByRole("heading", { name: /^Recent/ }).getByRole("button", { name: "View all" }).click();
    await page.getByText("Weekly sync").click();
    await page.getByRole("heading", { name: "Key moments" }).waitFor();
    const look = await page.evaluate(() => {
      const right = document.documentElement.clientWidth;
      const items = [...document.querySelectorAll<HTMLElement>(".moments li")];
      return {
        icons: items.map((li) => Math.round(li.querySelector("svg")!.getBoundingClientRect().width)),
        over: items.filter((li) => li.getBoundingClientRect().right > right + 0.5).length,
        directions: items.map((li) => getComputedStyle(li.lastElementChild!).direction),
      };
    });
    expect(look.icons.every((w) => w > 0)).toBe(true);
    expect(look).toMatchObject({ over: 0, directions: ["ltr", "rtl", "rtl"] });
    await page.getByRole("heading", { name: "Key moments" }).scrollIntoViewIfNeeded();
    await h.shot(`call-details-moments-long-${scheme}`);
    await h.close();
  });

  test.each(["light", "dark"] as const)("a live answer's long or right-to-left topic keeps its time and chevron in the card (%s)", async (scheme) => {
    env.server.service.reset();
    env.server.service.on("/health", () => ({ json: { ok: true, transcriptionConfigured: true } }));
    const h = await openPage(env.browser, env.server, "index.html", { scheme, viewport: { width: 380, height: 640 }, commands: callApp() });
    await startCall(h);
    const { page } = h;
    const card = (id: string, topic: string) => ({ t: "card", card: {
      id, sessionId: SID, eventId: "e-" + id, topic, answer: "The export finished on Monday.", sources: [], confidence: "likely", status: "ready",
      createdAt: new Date().toISOString(),
    } });
    await h.emit("panel", JSON.stringify(card("c1", LONG)));
    await h.emit("panel", JSON.stringify(card("c2", ARABIC)));
    await page.locator(".live-card").nth(1).waitFor();
    const heads = await page.evaluate(() => [...document.querySelectorAll<HTMLElement>(".live-card")].map((c) => {
      const box = c.getBoundingClientRect();
      const topic = c.querySelector<HTMLElement>(".live-card-topic")!;
      const time = c.querySelector<HTMLElement>(".live-card-head .small")!.getBoundingClientRect();
      const chevron = c.querySelector<HTMLElement>(".live-card-chevron")!.getBoundingClientRect();
      const t = topic.getBoundingClientRect();
      return {
        inside: chevron.right <= box.right + 0.5 && chevron.width > 0,
        apart: time.left >= t.right - 0.5,
        direction: getComputedStyle(topic).direction,
      };
    }));
    expect(heads).toEqual([{ inside: true, apart: true, direction: "ltr" }, { inside: true, apart: true, direction: "rtl" }]);
    expect(await page.evaluate(() => document.querySelector<HTMLElement>(".scroll")!.scrollWidth - document.querySelector<HTMLElement>(".scroll")!.clientWidth)).toBe(0);
    await h.shot(`live-card-long-topic-${scheme}`);
    await h.close();
  });

  test.each(["light", "dark"] as const)("a long project name stays inside the work context list (%s)", async (scheme) => {
    const name = "atlas-" + "x".repeat(194);
    const h = await openPage(env.browser, env.server, "index.html", { scheme, viewport: { width: 380, height: 640 }, commands: callApp({
      capture_source: null,
      source_projects: [{ path: "/home/ana/code/long", name }, { path: "/home/ana/code/borealis", name: "borealis" }],
    }) });
    const { page } = h;
    await onboarded(page);
    await page.locator("button.start").click();
    await page.getByRole("button", { name: "Project" }).click();
    const list = page.getByRole("listbox", { name: "Project" });
    await list.waitFor();
    const box = (await list.boundingBox())!;
    for (const option of await page.getByRole("option").all()) {
      const o = (await option.boundingBox())!;
      expect(o.x + o.width).toBeLessThanOrEqual(box.x + box.width + 0.5);
    }
    expect(await page.getByRole("option", { name: name }).locator("b").getAttribute("title")).toBe(name);
    await h.shot(`new-call-long-context-${scheme}`);
    await h.close();
  });
});

describe("a live session the service refuses", () => {
  test.each(["light", "dark"] as const)("the call says it is not transcribed and offers no settings that cannot help (%s)", async (scheme) => {
    env.server.service.reset();
    env.server.service.on("/health", () => ({ json: { ok: true, transcriptionConfigured: true } }));
    const h = await openPage(env.browser, env.server, "index.html", { scheme, commands: callApp({ session_connected: false }) });
    const { page } = h;
    await startCall(h);
    await page.getByText("Answering service disconnected. This call is not being transcribed.").waitFor({ timeout: 15_000 });
    expect(await page.locator(".live-head").getByText("Not being transcribed").count()).toBe(1);
    expect(await page.locator(".live-head").getByText("Listening", { exact: true }).count()).toBe(0);
    expect(await page.getByRole("button", { name: "Call permissions" }).count()).toBe(0);
    // nothing is heard, so the feed does not promise to listen
    expect(await page.getByText("Listening for questions, decisions, and follow-ups.", { exact: false }).count()).toBe(0);
    await h.shot(`live-call-refused-${scheme}`);
    await h.close();
  });

  test("a silent microphone still offers the call permissions", async () => {
    env.server.service.reset();
    env.server.service.on("/health", () => ({ json: { ok: true, transcriptionConfigured: true } }));
    const h = await openPage(env.browser, env.server, "index.html", { commands: callApp({ capture_counts: [0, 0, 0, 0] }) });
    await startCall(h);
    await h.page.getByText("No microphone stream detected. Check your input device and permissions.").waitFor({ timeout: 15_000 });
    expect(await h.page.getByRole("button", { name: "Call permissions" }).count()).toBe(1);
    expect(await h.page.locator(".live-head").getByText("Waiting for audio").count()).toBe(1);
    await h.close();
  });
});

describe("the live call's queue", () => {
  const draft = (id: string, kind: string, tier: string, title: string, more: Record<string, unknown> = {}) =>
    ({ t: "draft", draft: { id, kind, tier, title, preview: "Preview of " + title, payload: {}, evidence: ["said at 02:10"], status: "draft", ...more } });
  const drafts = [
    { t: "promise", promise: { id: "p1", sessionId: SID, text: "Send Dana the cutover plan", atMs: 12000, status: "open" } },
    draft("d1", "email", "recommend", "Email Dana the cutover plan", { promiseId: "p1" }),
    draft("d2", "email", "commit", "Confirm the 14th and the €4,000 budget"),
    draft("d3", "calendar", "recommend", "Book the cutover review"),
    draft("d4", "crm_note", "recommend", "Update the Borealis account", { payload: { fields: [{ field: "Stage", value: "Contract", was: "Pilot", quote: "we are signing", at: "03:12" }] } }),
    draft("d5", "ticket", "inform", "Filed the dashboard bug", { status: "sent" }),
  ];

  test.each(["light", "dark"] as const)("the queue says what waits, what each draft is, and that nothing goes without a tap (%s)", async (scheme) => {
    env.server.service.reset();
    env.server.service.on("/health", () => ({ json: { ok: true, transcriptionConfigured: true } }));
    env.server.service.on("/promise-check", () => ({ status: 503, json: {} }));
    const h = await openPage(env.browser, env.server, "index.html", { scheme, commands: callApp(), viewport: { width: 420, height: 700 } });
    await startCall(h);
    const { page } = h;
    for (const m of drafts) await h.emit("panel", JSON.stringify(m));
    await page.getByRole("button", { name: /^Queue/ }).click();
    await page.getByRole("heading", { name: "Waiting for you" }).waitFor();
    await page.getByText("4 waiting · nothing sends or writes without your tap").waitFor();
    expect(await page.locator(".draft:not(.done) .draft-kind").allTextContents()).toEqual(["email", "second look", "invite", "crm"]);
    await page.getByText("from your promise: Send Dana the cutover plan").waitFor();
    await page.getByText("Stage: Contract (was: Pilot) 03:12 we are signing").waitFor();
    await page.getByRole("heading", { name: "Done for you · inform only" }).waitFor();
    expect(await page.getByRole("button", { name: "Apply" }).count()).toBe(1);
    await h.shot(`panel-live-queue-${scheme}`);

    await page.locator(".draft", { hasText: "Book the cutover review" }).getByRole("button", { name: "Approve" }).click();
    await page.getByText("3 waiting · nothing sends or writes without your tap").waitFor();
    await until(() => h.calls.some((c) => c.name === "session_send" && String(c.args.msg).includes('"actionId":"d3"')), "the approval");
    await h.close();
  });

  test.each(["light", "dark"] as const)("the second-look sheet takes the focus, keeps Tab inside, and Escape closes it first (%s)", async (scheme) => {
    env.server.service.reset();
    env.server.service.on("/health", () => ({ json: { ok: true, transcriptionConfigured: true } }));
    const h = await openPage(env.browser, env.server, "index.html", {
      scheme, commands: callApp(), shell: { "window.hide": null }, viewport: { width: 420, height: 700 },
    });
    await startCall(h);
    const { page } = h;
    for (const m of drafts.slice(0, 3)) await h.emit("panel", JSON.stringify(m));
    await page.getByRole("button", { name: /^Queue/ }).click();
    const approve = page.locator(".draft", { hasText: "Confirm the 14th" }).getByRole("button", { name: "Approve" });
    await approve.focus();
    await page.keyboard.press("Enter");
    const sheet = page.getByRole("dialog", { name: "Confirm the 14th and the €4,000 budget" });
    await sheet.getByText("This one names a date or a price. Read it in full before it goes.").waitFor();
    const inSheet = () => sheet.evaluate((el) => el.contains(document.activeElement));
    expect(await inSheet()).toBe(true);
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press("Tab");
      expect(await inSheet()).toBe(true);
    }
    await page.keyboard.press("Shift+Tab");
    expect(await inSheet()).toBe(true);
    await h.shot(`panel-live-queue-sheet-${scheme}`);
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });
    expect(h.calls.some((c) => c.name === "window.hide")).toBe(false);
    expect(await approve.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(h.calls.some((c) => c.name === "session_send" && String(c.args.msg).includes('"actionId":"d2"'))).toBe(false);
    await page.keyboard.press("Escape");
    await until(() => h.calls.some((c) => c.name === "window.hide"), "the window hidden by the second Escape");
    await h.close();
  });

  test("Stop pressed while a slowed page still works through a burst of 3,000 cards: every card shows, in order, once", async () => {
    env.server.service.reset();
    env.server.service.on("/health", () => ({ json: { ok: true, transcriptionConfigured: true } }));
    const h = await openPage(env.browser, env.server, "index.html", { commands: callApp(), viewport: { width: 420, height: 700 } });
    await startCall(h);
    const { page } = h;
    // A page ten times slower than this machine, as on a loaded one.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 10 });
    const card = (id: string, topic: string) => JSON.stringify({ t: "card", card: {
      id, sessionId: SID, eventId: "e-" + id, topic, answer: "An answer.", sources: [], confidence: "confirmed", status: "ready", createdAt: "2026-12-18T09:00:00Z",
    } });
    const burst = Array.from({ length: 3000 }, (_, i) => card("b" + i, "Card " + i));
    // The burst in one script, as the application hands a page everything that piled up.
    await page.evaluate((texts) => { for (const t of texts) window.__korvelEvent?.("panel", t); }, burst);
    await page.locator(".live-card").first().waitFor();
    await page.getByRole("button", { name: "Stop" }).click();
    // A text after the Stop: once it shows, everything before it was handled (messages are handled in order).
    await h.emit("panel", card("last", "After the stop"));
    await page.getByText("All done. Nothing waiting on you.").waitFor({ timeout: 240_000 });
    await page.getByRole("group", { name: "Call sections" }).getByRole("button", { name: "Call" }).click();
    await page.locator(".live-card-topic", { hasText: "After the stop" }).waitFor({ timeout: 240_000 });
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
    expect(await page.locator(".live-card-topic").allTextContents()).toEqual([...burst.map((_, i) => "Card " + i), "After the stop"]);
    await page.getByText("Call ended").waitFor();
    await h.close();
  }, 600_000);

  test.each(["light", "dark"] as const)("a call that ends with no drafts opens the queue: all done, the strip offers Call and Notes (%s)", async (scheme) => {
    env.server.service.reset();
    env.server.service.on("/health", () => ({ json: { ok: true, transcriptionConfigured: true } }));
    const h = await openPage(env.browser, env.server, "index.html", { scheme, commands: callApp(), viewport: { width: 420, height: 700 } });
    await startCall(h);
    const { page } = h;
    await page.getByRole("button", { name: "Stop" }).click();
    await page.getByText("All done. Nothing waiting on you.").waitFor();
    await page.getByRole("heading", { name: "Waiting for you" }).waitFor();
    const strip = page.getByRole("group", { name: "Call sections" });
    expect(await strip.getByRole("button").allTextContents()).toEqual(["Call", "Notes"]);
    expect(await strip.getByRole("button", { name: "Call" }).getAttribute("aria-pressed")).toBe("true");
    expect(await page.getByText("Listening for questions, decisions, and follow-ups.", { exact: false }).count()).toBe(0);
    await h.shot(`panel-call-ended-no-drafts-${scheme}`);
    await strip.getByRole("button", { name: "Call" }).click();
    await page.getByText("Call ended").waitFor();
    await h.close();
  });
});
