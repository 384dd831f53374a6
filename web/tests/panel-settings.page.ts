import { describe, expect, test } from "vitest";
import { openPage, until, useBrowserPages } from "./harness";
import { busyApp, held, job, onboarded, quietApp, storage } from "./panel-fixtures";

const env = useBrowserPages();

async function openSettings(opts: Parameters<typeof openPage>[3], stored: Record<string, string> = {}) {
  const h = await openPage(env.browser, env.server, "index.html", opts);
  await onboarded(h.page, stored);
  await h.page.getByRole("button", { name: "Settings" }).click();
  await h.page.getByRole("heading", { name: "Settings" }).waitFor();
  return h;
}

describe("panel settings", () => {
  test.each(["light", "dark"] as const)("a signed-in user's settings (%s)", async (scheme) => {
    const h = await openSettings({ scheme, commands: busyApp(), shell: { "app.version": "0.1.5", "updater.check": { version: "0.2.0", notes: "" } } });
    const { page } = h;
    await page.getByText("ana@example.com").first().waitFor();
    await page.getByText("Korvel 0.2.0 is available.").first().waitFor();
    // nested repositories are inset; a long path is shortened in the middle with the whole path as tooltip
    expect(await page.locator(".row.inset").count()).toBe(1);
    const line = page.getByTitle("~/Documents/borealis-notes-export-2026/handbook");
    expect(await line.textContent()).toBe("~/Documents/boreal…port-2026/handbook");
    // notes are unused on Linux: no row
    expect(await page.getByText("Apple Notes").count()).toBe(0);
    await h.shot(`panel-settings-${scheme}`);
    await page.getByRole("button", { name: "Learn more" }).last().click();
    await page.locator(".scroll").evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await h.shot(`panel-settings-data-${scheme}`);
    expect(h.outside).toEqual([]);
    await h.close();
  });

  test.each(["light", "dark"] as const)("without a sound server the screen row is not \"Allowed\" (%s)", async (scheme) => {
    const NO_AUDIO = "No sound server is running, so Korvel cannot hear the other side. Start PulseAudio or PipeWire, then try again.";
    const h = await openSettings({ scheme, commands: {
      ...busyApp(),
      capture_permissions: { microphone: "granted", screen: "granted", needs_relaunch: false, system_audio_why: NO_AUDIO },
    } });
    const { page } = h;
    const row = page.locator(".row", { hasText: "Screen and system audio" });
    await row.getByText(NO_AUDIO).waitFor();
    expect(await row.getByText("Allowed", { exact: true }).count()).toBe(0);
    expect(await row.getByRole("button", { name: "Check again" }).count()).toBe(1);
    expect(await page.locator(".row", { hasText: "Microphone" }).getByText("Allowed", { exact: true }).count()).toBe(1);
    await row.scrollIntoViewIfNeeded();
    await h.shot(`panel-settings-no-sound-server-${scheme}`);
    await h.close();
  });

  test.each(["light", "dark"] as const)("a source removed from the keyboard leaves the focus on the next row (%s)", async (scheme) => {
    let sources = (busyApp().sources_list as { id: string; parent: string | null }[]).filter((s) => s.parent === null);
    const h = await openSettings({ scheme, commands: {
      ...busyApp(),
      sources_list: () => sources,
      remove_source: ({ path }: Record<string, unknown>) => ((sources = sources.filter((s) => s.id !== path)), true),
    } });
    const { page } = h;
    await page.getByRole("button", { name: "Stop reading this folder" }).first().focus();
    await page.keyboard.press("Enter");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await until(() => h.calls.some((c) => c.name === "remove_source"), "remove_source");
    await page.locator(".row", { hasText: "~/code/atlas" }).waitFor({ state: "detached" });
    await page.waitForFunction(() => document.activeElement?.closest(".row")?.textContent?.includes("borealis") === true);
    await h.shot(`panel-settings-removed-focus-${scheme}`);
    await h.close();
  });

  test("About: a build without an update key says so and offers no check", async () => {
    const h = await openSettings({
      commands: quietApp(),
      shell: { "app.version": "0.1.5", "updater.check": { checks: false, reason: "This build of Korvel has no update key, so it does not check for updates." } },
    });
    const { page } = h;
    await page.getByText("This build of Korvel has no update key, so it does not check for updates.").waitFor();
    expect(await page.getByText("Couldn't check for updates. Try again later.").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Check for updates" }).count()).toBe(0);
    await h.close();
  });

  test("About: an update the shell will not install says why", async () => {
    const h = await openSettings({
      commands: quietApp(),
      shell: {
        "app.version": "0.1.5",
        "updater.check": { version: "0.2.0", notes: "Faster.", date: null },
        "updater.install": () => { throw new Error("On Linux, Korvel is updated by your package manager."); },
      },
    });
    const { page } = h;
    await page.getByText("Korvel 0.2.0 is available.").first().waitFor();
    await page.getByRole("button", { name: "Update" }).first().click();
    await page.getByText("On Linux, Korvel is updated by your package manager.").waitFor();
    expect(await page.getByText("Couldn't check for updates. Try again later.").count()).toBe(0);
    await h.close();
  });

  test("adding a folder shows its progress from index events, and a cancel reads as stopped", async () => {
    const added = held();
    const h = await openSettings({
      commands: { ...quietApp(), add_project: () => added.promise, index_cancel: true },
      shell: { "dialog.openFolder": "/home/ana/code/zephyr" },
    });
    const { page } = h;
    await page.getByText("Nothing yet. Add a folder or a repo").waitFor();
    await page.getByRole("button", { name: "Add a folder…" }).click();
    await until(() => h.calls.some((c) => c.name === "add_project"), "add_project");
    await h.emit("index", [job("/home/ana/code/zephyr", "queued")]);
    await page.getByText("Waiting its turn").waitFor();
    expect(await page.getByRole("progressbar", { name: "zephyr" }).getAttribute("value")).toBe("0");
    await h.emit("index", [job("/home/ana/code/zephyr", "files", { done: 300, total: 400 }), job("/home/ana/code/zephyr/libs/inner", "queued")]);
    await page.getByText("Reading the files · 300 of 400").waitFor();
    await page.getByText("75%").waitFor();
    expect(await page.locator(".row.job.inset").count()).toBe(1);
    await h.shot("panel-settings-progress-light");
    await h.emit("index", [job("/home/ana/code/zephyr", "history", { commits: 87 })]);
    await page.getByText("Reading the history").waitFor();
    await page.getByRole("button", { name: "Cancel zephyr" }).click();
    await until(() => h.calls.some((c) => c.name === "index_cancel"), "index_cancel");
    added.refuse(new Error("Stopped"));
    await page.getByText("Stopped reading that folder.").waitFor();
    await h.close();
  });

  test("a failed import offers Try again; a folder that cannot be read says so", async () => {
    const h = await openSettings({
      commands: { ...quietApp(), add_project: () => { throw new Error("Permission denied"); }, refresh_source: true },
      shell: { "dialog.openFolder": "/home/ana/locked" },
    });
    const { page } = h;
    await h.emit("index", [job("/home/ana/old", "failed", { error: "disk gone" })]);
    await page.getByText("Could not finish reading · disk gone").waitFor();
    expect(await page.getByRole("progressbar").count()).toBe(0);
    await page.getByRole("button", { name: "Try again old" }).click();
    await until(() => h.calls.some((c) => c.name === "refresh_source"), "refresh_source");
    await page.getByRole("button", { name: "Add a folder…" }).click();
    await page.getByText("Could not read that folder.").waitFor();
    await h.close();
  });

  test("the shortcut recorder: a modifier alone keeps listening, a taken shortcut changes nothing, a free one is saved", async () => {
    let taken = true;
    const h = await openSettings({
      commands: {
        ...busyApp(),
        field_hotkey: (a: { accelerator: string }) => {
          if (taken) throw new Error("another application already uses " + a.accelerator);
          return null;
        },
      },
      shell: { "window.hide": null },
    });
    const { page } = h;
    const recorder = page.getByRole("button", { name: "Keyboard shortcut" });
    expect(await recorder.textContent()).toBe("Alt+Space");
    await recorder.click();
    expect(await recorder.textContent()).toBe("Press keys");
    await page.keyboard.press("Shift");
    expect(await recorder.textContent()).toBe("Press keys");
    await page.keyboard.press("Control+Shift+KeyK");
    await page.getByText("Another application already uses Ctrl+Shift+K.").waitFor();
    expect(await recorder.textContent()).toBe("Alt+Space");
    expect((await storage(page))["korvel.hotkey"]).toBeUndefined();

    taken = false;
    await recorder.click();
    await page.keyboard.press("Meta+Shift+KeyK");
    await page.getByText("Saved").waitFor();
    // the application announces the shortcut it now holds
    await h.emit("field-shortcut", { accelerator: "Shift+Super+KeyK", working: true, why: "" });
    await page.locator(".recorder", { hasText: "Shift+Super+K" }).waitFor();
    expect((await storage(page))["korvel.hotkey"]).toBe("Shift+Super+KeyK");
    expect(h.calls.filter((c) => c.name === "field_hotkey").map((c) => c.args.accelerator)).toEqual(["Control+Shift+KeyK", "Shift+Super+KeyK"]);
    await h.close();
  });

  test("renaming: Escape cancels and keeps the window; another source's name is refused without a call", async () => {
    const h = await openSettings({ commands: { ...busyApp(), rename_source: "ok" }, shell: { "window.hide": null } });
    const { page } = h;
    await page.locator(".rename").first().waitFor();
    await page.locator(".rename").first().click();
    await page.getByLabel("Rename").fill("whatever");
    await page.keyboard.press("Escape");
    await page.waitForTimeout(200);
    expect(h.calls.some((c) => c.name === "window.hide" || c.name === "rename_source")).toBe(false);
    await page.locator(".rename").first().click();
    await page.getByLabel("Rename").fill("borealis");
    await page.keyboard.press("Enter");
    await page.getByText("Another source already has that name.").waitFor();
    await page.locator(".rename").first().click();
    await page.getByLabel("Rename").fill("  atlas-core ");
    await page.keyboard.press("Enter");
    await until(() => h.calls.some((c) => c.name === "rename_source"), "rename_source");
    expect(h.calls.find((c) => c.name === "rename_source")!.args).toEqual({ path: "/home/ana/code/atlas", name: "atlas-core" });
    await page.keyboard.press("Escape");
    await until(() => h.calls.some((c) => c.name === "window.hide"), "window.hide");
    await h.close();
  });

  test("delete everything also clears talk memory and standup plans and blockers; settings stay", async () => {
    const h = await openSettings({ commands: { ...busyApp(), delete_everything: null } }, {
      "korvel.talk.2026-12-17": JSON.stringify([{ asked: "a", said: "b" }]),
      "korvel.plan.atlas": "Finish the migration",
      "korvel.blockers.atlas": "Waiting on review",
      "korvel.plan.__all_projects__": "Everything",
      "korvel.blockers.": "No project blocker",
      "korvel.hotkey": "Control+KeyJ",
    });
    const { page } = h;
    await page.getByRole("button", { name: "Delete everything" }).click();
    await page.getByRole("button", { name: "Delete", exact: true }).last().click();
    await until(() => h.calls.some((c) => c.name === "delete_everything"), "delete_everything");
    // the one-time promise recheck may have left its marker; delete everything keeps it
    expect(Object.keys(await storage(page)).filter((k) => k !== "korvel.promises-checked-v1").sort()).toEqual(["korvel.hotkey", "korvel.onboarded"]);
    await until(() => h.calls.filter((c) => c.name === "sources_list").length >= 2, "sources_list after delete");
    await h.close();
  });

  test("forget today shows its outcome in the privacy footer", async () => {
    let fails = true;
    const h = await openSettings({ commands: { ...busyApp(), forget_today: () => { if (fails) throw new Error("The store is busy."); return null; } } });
    const { page } = h;
    const forget = async () => {
      await page.getByRole("button", { name: "Forget today" }).click();
      await page.getByRole("button", { name: "Delete", exact: true }).last().click();
    };
    await forget();
    await page.getByText("Today could not be forgotten: The store is busy.").waitFor();
    fails = false;
    await page.waitForTimeout(1500);
    await forget();
    await page.getByText("Today is gone. Your sources, calls and promises are still here.").waitFor();
    await h.close();
  });
});
