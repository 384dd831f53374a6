import { describe, expect, test } from "vitest";
import { openPage, until, useBrowserPages } from "./harness";
import { task } from "./fixtures";
import { busyApp, held, onboarded, quietApp, storage } from "./panel-fixtures";

const env = useBrowserPages();

describe("panel home", () => {
  test.each(["light", "dark"] as const)("a busy home: calls, open promises and lately (%s)", async (scheme) => {
    const h = await openPage(env.browser, env.server, "index.html", { scheme, commands: busyApp(), shell: { "window.hide": null } });
    const { page } = h;
    await onboarded(page);
    await page.getByRole("heading", { name: /^Open promises/ }).waitFor();
    await page.locator(".tally").waitFor();
    expect(await page.locator(".tally").textContent()).toMatch(/on your timeline · from 2 sources$/);
    expect(await page.locator(".card-main small").allTextContents()).toEqual([
      expect.stringMatching(/ · 2 promises open$/),
      expect.stringMatching(/ · No open promises$/),
    ]);
    await h.shot(`panel-home-${scheme}`);

    // Escape anywhere hides the window
    await page.keyboard.press("Escape");
    await until(() => h.calls.some((c) => c.name === "window.hide"), "window.hide");
    expect(h.outside).toEqual([]);
    await h.close();
  });

  test("a first run offers to add a source, which opens settings", async () => {
    const h = await openPage(env.browser, env.server, "index.html", { commands: quietApp() });
    await onboarded(h.page);
    await h.page.getByText("Korvel has nothing to read yet.").waitFor();
    await h.page.getByRole("button", { name: "Add a source" }).click();
    await h.page.getByRole("heading", { name: "Settings" }).waitFor();
    await h.close();
  });

  test.each(["light", "dark"] as const)("a first start offline: Home and Settings say the store waits for its download; a call offers no permissions (%s)", async (scheme) => {
    const OFFLINE = "Korvel needs to download its language model once and could not reach it. Check the internet connection, then try again.";
    const offline = () => { throw new Error(OFFLINE); };
    env.server.service.reset();
    env.server.service.on("/health", () => ({ json: { ok: true, transcriptionConfigured: true } }));
    const h = await openPage(env.browser, env.server, "index.html", { scheme, commands: {
      ...quietApp(), stats: offline, sources_list: offline, timeline: offline, capture_start: offline,
      capture_source: { kind: "window", label: "Weekly sync" }, source_projects: [],
      index_jobs: [{ path: "/home/ana/code/atlas", stage: "queued", project: "atlas", done: 0, total: 0, files: 0, commits: 0, notes: 0, error: null }],
    } });
    const { page } = h;
    await onboarded(page);
    await page.getByText("Korvel can't read its store yet.").waitFor();
    await page.getByText(OFFLINE, { exact: false }).waitFor();
    expect(await page.getByText("Korvel has nothing to read yet.").count()).toBe(0);
    await h.shot(`panel-home-offline-${scheme}`);

    await page.locator("button.start").click();
    await page.getByRole("button", { name: "Start call" }).click();
    await page.locator(".alert", { hasText: OFFLINE }).waitFor();
    await until(() => h.calls.filter((c) => c.name === "stats").length >= 2, "the store asked again");
    await page.getByRole("button", { name: "Call permissions" }).waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Not now" }).click();

    await page.getByRole("button", { name: "Settings" }).click();
    await page.locator(".group-foot", { hasText: OFFLINE }).waitFor();
    expect(await page.getByText("Nothing yet. Add a folder", { exact: false }).count()).toBe(0);
    expect(await page.getByText("atlas").count()).toBeGreaterThan(0);
    await h.shot(`panel-settings-offline-${scheme}`);
    await h.close();
  });

  test("unhandled errors become problem reports", async () => {
    const h = await openPage(env.browser, env.server, "index.html", { commands: quietApp() });
    await onboarded(h.page);
    await h.page.getByRole("heading", { name: "Today" }).waitFor();
    await h.page.evaluate(() => {
      void Promise.reject();
      setTimeout(() => {
        throw new RangeError("too far");
      });
    });
    await until(() => h.calls.filter((c) => c.name === "report_error").length === 2, "two reports");
    const reports = h.calls.filter((c) => c.name === "report_error").map((c) => c.args);
    expect(reports).toContainEqual({ message: "unknown error", stack: null });
    const thrown = reports.find((r) => r.message === "RangeError: too far");
    expect(String(thrown?.stack)).toContain("too far");
    await h.close();
  });

  test("a stored shortcut other than the default is registered again at start", async () => {
    const h = await openPage(env.browser, env.server, "index.html", { commands: quietApp() });
    await onboarded(h.page, { "korvel.hotkey": "Control+Shift+KeyK" });
    await until(() => h.calls.some((c) => c.name === "field_hotkey"), "field_hotkey");
    expect(h.calls.filter((c) => c.name === "field_hotkey").map((c) => c.args)).toEqual([{ accelerator: "Control+Shift+KeyK" }]);
    await h.close();
  });
});

describe("panel tasks", () => {
  test("a new task is listed only once the store has it; a refused one never shows", async () => {
    const stored = held();
    let refuse = false;
    const h = await openPage(env.browser, env.server, "index.html", {
      reducedMotion: true,
      commands: {
        ...busyApp(),
        promise_add: () => {
          if (refuse) throw new Error("A task needs text under 2,000 characters");
          return stored.promise;
        },
        promise_done: true,
        promise_dismiss: true,
      },
    });
    const { page } = h;
    await onboarded(page);
    await page.getByRole("button", { name: "View all" }).nth(1).click();
    await page.getByRole("heading", { name: /^Tasks/ }).waitFor();
    await page.getByText("Send Dana the migration plan").waitFor();
    expect(await page.getByText(/Overdue /).count()).toBe(1);

    await page.getByLabel("New task").fill("  Write the release notes  ");
    await page.getByRole("button", { name: "Add" }).click();
    await until(() => h.calls.some((c) => c.name === "promise_add"), "promise_add");
    await page.waitForTimeout(300);
    expect(await page.getByText("Write the release notes").count()).toBe(0);
    stored.settle(true);
    await page.getByRole("checkbox", { name: /Write the release notes/ }).waitFor();
    expect(await page.getByLabel("New task").inputValue()).toBe("");
    const add = h.calls.find((c) => c.name === "promise_add")!;
    expect(add.args).toMatchObject({ text: "Write the release notes", dueAt: null });
    expect(Math.abs(Number(add.args.atMs) - Date.now())).toBeLessThan(600_000); // the time it was added, not 0
    expect(String(add.args.id)).toMatch(/^manual-[0-9a-f-]{36}$/);

    refuse = true;
    await page.getByLabel("New task").fill("Never stored");
    await page.getByRole("button", { name: "Add" }).click();
    await page.getByRole("alert").filter({ hasText: "Could not save this task. Try again." }).waitFor();
    expect(await page.getByRole("checkbox", { name: /Never stored/ }).count()).toBe(0);
    expect(await page.getByLabel("New task").inputValue()).toBe("Never stored");

    // done moves a task to the completed list; delete dismisses it
    await page.getByRole("checkbox", { name: /Review the onboarding copy/ }).click();
    await until(() => h.calls.some((c) => c.name === "promise_done"), "promise_done");
    expect(h.calls.find((c) => c.name === "promise_done")!.args).toEqual({ id: "p2", done: true });
    await page.getByRole("button", { name: /Completed/ }).click();
    await page.getByRole("checkbox", { name: /Review the onboarding copy/, checked: true }).waitFor();
    await page.getByRole("button", { name: "Delete this task" }).first().click();
    await page.getByRole("button", { name: "Delete", exact: true }).first().click();
    await until(() => h.calls.some((c) => c.name === "promise_dismiss"), "promise_dismiss", 5000);
    await h.shot("panel-tasks-light");
    await h.close();
  });

  test("the new-task field holds at most 2000 bytes of UTF-8, as the application counts", async () => {
    const h = await openPage(env.browser, env.server, "index.html", { commands: { ...quietApp(), promise_add: true } });
    const { page } = h;
    await onboarded(page);
    await page.getByRole("button", { name: /Tasks/ }).click();
    const field = page.getByLabel("New task");
    await field.fill("é".repeat(1500));
    const kept = await field.inputValue();
    expect(new TextEncoder().encode(kept).length).toBe(2000);
    await page.getByRole("button", { name: "Add" }).click();
    await until(() => h.calls.some((c) => c.name === "promise_add"), "promise_add");
    expect(h.calls.find((c) => c.name === "promise_add")!.args.text).toBe("é".repeat(1000));
    await h.close();
  });
});

describe("panel standup", () => {
  test.each(["light", "dark"] as const)("the brief of all projects, with plan and blockers kept per project (%s)", async (scheme) => {
    const h = await openPage(env.browser, env.server, "index.html", { scheme, commands: { ...busyApp(), promises: [task("t1", "Ship the parser")] } });
    const { page } = h;
    await onboarded(page);
    await page.getByRole("button", { name: /Prepare a standup/ }).click();
    await page.getByRole("heading", { name: "Standup" }).waitFor();
    await page.getByText("Fix the retry loop").waitFor();
    expect(await page.getByRole("button", { name: "Project", exact: true }).textContent()).toContain("All projects");
    await page.getByLabel("Today's plan").fill("Finish the migration");
    await page.getByLabel("Blockers").fill("Nothing");
    await h.shot(`panel-standup-${scheme}`);
    const s = await storage(page);
    expect([s["korvel.plan.__all_projects__"], s["korvel.blockers.__all_projects__"]]).toEqual(["Finish the migration", "Nothing"]);
    // the picker: another project has its own (empty) notes
    await page.getByRole("button", { name: "Project", exact: true }).click();
    await page.getByRole("option", { name: /borealis/ }).click();
    expect(await page.getByLabel("Today's plan").inputValue()).toBe("");
    await page.getByText("Decided to keep the old schema for now").waitFor();
    // the fake service has no answering endpoint: the agent fails and the fallback shows
    await page.getByRole("button", { name: /Write it from my day/ }).click();
    await page.getByText("Korvel couldn't reach its answer model. Try again in a moment.").waitFor();
    expect(await page.getByRole("button", { name: /Write it again/ }).count()).toBe(1);
    await h.close();
  });

  test.each(["light", "dark"] as const)("folders connected but no work lately: nothing to stand up about, not \"no project\" (%s)", async (scheme) => {
    const quietDay = { ...busyApp(), timeline: [], promises: [] };
    const h = await openPage(env.browser, env.server, "index.html", { scheme, commands: quietDay });
    const { page } = h;
    await onboarded(page);
    await page.getByRole("button", { name: /Prepare a standup/ }).click();
    await page.getByRole("heading", { name: "Standup" }).waitFor();
    await page.getByText("No work today to stand up about").waitFor();
    expect(await page.getByText("No project connected yet").count()).toBe(0);
    await h.shot(`panel-standup-no-work-${scheme}`);
    await h.close();
  });

  test("no folder at all: the standup says to connect one", async () => {
    const h = await openPage(env.browser, env.server, "index.html", { commands: quietApp() });
    await onboarded(h.page);
    await h.page.getByRole("button", { name: /Prepare a standup/ }).click();
    await h.page.getByText("No project connected yet").waitFor();
    await h.close();
  });
});
