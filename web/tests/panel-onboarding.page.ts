import { describe, expect, test } from "vitest";
import { openPage, until, useBrowserPages } from "./harness";
import { held, job, notAsked, quietApp, storage } from "./panel-fixtures";

const env = useBrowserPages();

describe("onboarding without a microphone", () => {
  const NO_SERVER = "No sound server is running, so Korvel cannot hear a microphone. Start PulseAudio or PipeWire, then try again.";
  const NO_MIC = "No microphone was found. Connect one, then try again.";
  const NO_AUDIO = "No sound server is running, so Korvel cannot hear the other side. Start PulseAudio or PipeWire, then try again.";
  test.each(["light", "dark"] as const)("says what is missing, and Check again is seen to check (%s)", async (scheme) => {
    const asked = held();
    const h = await openPage(env.browser, env.server, "index.html", {
      scheme,
      commands: {
        ...quietApp(),
        capture_permissions: { ...notAsked, microphone: "denied", microphone_why: NO_SERVER, screen: "granted", system_audio_why: NO_AUDIO },
        capture_ask: () => asked.promise,
      },
    });
    const { page } = h;
    await page.getByRole("button", { name: "Continue" }).filter({ visible: true }).click();
    await page.getByText(NO_SERVER).waitFor();
    // the screen may be read, but without a sound server the other side cannot be heard: its row says so
    await page.getByText(NO_AUDIO).waitFor();
    expect(await page.getByText("Hears the other side, sees what they share").count()).toBe(0);
    expect(await page.getByText("system's settings").count()).toBe(0);
    // the screen may be read, but the row cannot say "Allowed" while the other side is not heard
    expect(await page.getByText("Allowed", { exact: true }).count()).toBe(0);
    expect(await page.getByRole("button", { name: "Check again" }).count()).toBe(2);
    await page.getByRole("button", { name: "Check again" }).first().click();
    await page.getByRole("button", { name: "Checking…" }).waitFor();
    expect(await page.getByRole("button", { name: "Checking…" }).isDisabled()).toBe(true);
    // the sound server now runs, but it has no microphone: the line says so, and when it looked
    asked.settle({ ...notAsked, microphone: "denied", microphone_why: NO_MIC });
    await page.getByText(NO_MIC).waitFor();
    await page.getByText(/^Checked again at \d\d:\d\d\.$/).waitFor();
    expect(await page.getByText(NO_SERVER).count()).toBe(0);
    expect(await page.getByText(NO_AUDIO).count()).toBe(0);
    await h.shot(`panel-onboarding-no-microphone-${scheme}`);
    await h.close();
  });
});

describe("browser sign-in", () => {
  test.each(["light", "dark"] as const)("Cancel leaves the waiting form and stops the application's wait (%s)", async (scheme) => {
    const browser = held();
    const h = await openPage(env.browser, env.server, "index.html", {
      scheme,
      commands: { ...quietApp(), auth_google: () => browser.promise, auth_browser_cancel: null },
    });
    const { page } = h;
    for (let i = 0; i < 3; i++) await page.getByRole("button", { name: "Continue" }).filter({ visible: true }).click();
    await page.getByText("Sign in to Korvel").waitFor();
    await page.getByRole("button", { name: "Continue with Google" }).click();
    await page.getByText("Finish signing in in your browser…").waitFor();
    await h.shot(`panel-signin-waiting-${scheme}`);
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Continue with Google" }).waitFor();
    expect(await page.getByRole("button", { name: "Continue with Google" }).isDisabled()).toBe(false);
    expect(h.calls.filter((c) => c.name === "auth_browser_cancel")).toHaveLength(1);
    // the cancelled wait ends with the application's failure: the form does not show it
    browser.refuse(new Error("Google sign-in didn't finish."));
    await page.waitForTimeout(200);
    expect(await page.getByRole("alert").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Cancel" }).count()).toBe(0);
    await h.close();
  });
});

describe("panel onboarding", () => {
  test.each(["light", "dark"] as const)("a fresh page storage reaches a signed-in home (%s)", async (scheme) => {
    const added = held();
    let signedIn = false;
    const h = await openPage(env.browser, env.server, "index.html", {
      scheme,
      commands: {
        ...quietApp(),
        capture_ask: ({ which }: Record<string, unknown>) =>
          which === "microphone"
            ? { ...notAsked, microphone: "granted" }
            : { microphone: "granted", screen: "denied", needs_relaunch: true, screen_why: "The screen could not be read. Korvel reads the screen only in an X11 session." },
        add_project: () => added.promise,
        auth_email_start: () => null,
        auth_email_verify: ({ email, code }: Record<string, unknown>) => {
          if (email !== "ana@example.com" || code !== "123456") throw new Error("Sign-in didn't match. Try again.");
          signedIn = true;
          return null;
        },
        auth_status: () => ({ signedIn, email: signedIn ? "ana@example.com" : null }),
      },
      shell: { "dialog.openFolder": "/home/ana/code/atlas" },
    });
    const { page } = h;
    await page.getByText("Korvel makes this computer able to answer for your work.").waitFor();
    await h.shot(`panel-onboarding-welcome-${scheme}`);
    await page.getByRole("button", { name: "Continue" }).filter({ visible: true }).click();

    // permissions: asking shows the answer; the screen answer that needs a restart shows the hint
    await page.getByText("It needs to hear the call.").waitFor();
    await page.getByRole("button", { name: "Allow" }).first().click();
    await page.getByText("Allowed").waitFor();
    await page.getByRole("button", { name: "Allow" }).click();
    await page.getByText("quit Korvel completely and open it again").waitFor();
    expect(await page.getByText("The screen could not be read. Korvel reads the screen only in an X11 session.").count()).toBe(1);
    await h.shot(`panel-onboarding-permissions-${scheme}`);
    await page.getByRole("button", { name: "Continue" }).filter({ visible: true }).click();

    // first folder: progress through index events, then the counts
    await page.getByText("Give it something to know.").waitFor();
    await page.getByRole("button", { name: "Add a folder or repo" }).click();
    await page.getByText("Indexing").waitFor();
    await h.emit("index", [job("/home/ana/code/atlas", "files", { done: 1200, total: 4800 })]);
    await page.getByText("Reading the files · 1,200 of 4,800").waitFor();
    expect(await page.getByRole("progressbar", { name: "atlas" }).getAttribute("value")).toBe("25");
    await h.shot(`panel-onboarding-folder-${scheme}`);
    await h.emit("index", []);
    added.settle({ project: "atlas", files: 4800, commits: 212, notes: 4 });
    await page.getByText("4800 files, 212 commits, 4 notes").waitFor();
    await page.getByRole("button", { name: "Continue" }).filter({ visible: true }).click();

    // sign-in by code: a blank-padded address is sent trimmed, pasted digits are cleaned
    await page.getByText("Sign in to Korvel").waitFor();
    const send = page.getByRole("button", { name: "Email me a code" });
    await page.getByLabel("Email").fill("   ");
    expect(await send.isDisabled()).toBe(true);
    await page.getByLabel("Email").fill("  ana@example.com ");
    await send.click();
    await page.getByText("We sent a six digit code to ana@example.com.").waitFor();
    const signIn = page.getByRole("button", { name: "Sign in" });
    await page.getByLabel("Code").fill("12345");
    expect(await signIn.isDisabled()).toBe(true);
    await page.getByLabel("Code").fill("");
    await page.getByLabel("Code").focus();
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData("text", "12 34-56");
      document.activeElement?.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    });
    expect(await page.getByLabel("Code").inputValue()).toBe("123456");
    await h.shot(`panel-onboarding-code-${scheme}`);
    await signIn.click();

    await page.getByRole("heading", { name: "Today" }).waitFor();
    expect((await storage(page))["korvel.onboarded"]).toBe("1");
    const emailArgs = h.calls.filter((c) => c.name === "auth_email_start").map((c) => c.args);
    expect(emailArgs).toEqual([{ email: "ana@example.com" }]);
    await page.reload();
    await page.getByRole("heading", { name: "Today" }).waitFor();
    expect(h.outside).toEqual([]);
    await h.close();
  });

  test("a wrong code keeps the code form and shows the sentence; skip finishes without a command", async () => {
    const h = await openPage(env.browser, env.server, "index.html", {
      commands: { ...quietApp(), auth_email_start: null, auth_email_verify: () => { throw new Error("Error: Sign-in didn't match. Try again."); } },
    });
    const { page } = h;
    for (let i = 0; i < 3; i++) await page.getByRole("button", { name: "Continue" }).filter({ visible: true }).click();
    await page.getByLabel("Email").fill("ana@example.com");
    await page.getByRole("button", { name: "Email me a code" }).click();
    await page.getByLabel("Code").fill("654321");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByRole("alert").filter({ hasText: "Sign-in didn't match. Try again." }).waitFor();
    expect(await page.getByRole("alert").textContent()).toBe("Sign-in didn't match. Try again.");
    expect(await page.getByLabel("Code").isVisible()).toBe(true);
    const before = h.calls.length;
    await page.getByRole("button", { name: "Skip for now" }).click();
    await page.getByRole("heading", { name: "Today" }).waitFor();
    const after = h.calls.slice(before).map((c) => c.name);
    expect(after.every((n) => ["timeline", "promises", "stats", "panel_snapshot"].includes(n))).toBe(true);
    await h.close();
  });

  test("a stored onboarded flag other than 1 shows onboarding again", async () => {
    const h = await openPage(env.browser, env.server, "index.html", { commands: quietApp() });
    await h.page.evaluate(() => localStorage.setItem("korvel.onboarded", "true"));
    await h.page.reload();
    await h.page.getByText("Korvel makes this computer able to answer for your work.").waitFor();
    await until(() => h.calls.some((c) => c.name === "reports_start"), "reports_start");
    await h.close();
  });
});

describe("the first folder", () => {
  test.each(["light", "dark"] as const)("a folder that failed offline and is read through Try again ends with its counts (%s)", async (scheme) => {
    const OFFLINE = "Korvel needs to download its language model once and could not reach it. Check the internet connection, then try again.";
    const again = held();
    const h = await openPage(env.browser, env.server, "index.html", {
      scheme,
      commands: {
        ...quietApp(),
        add_project: () => { throw new Error(OFFLINE); },
        refresh_source: () => again.promise,
      },
      shell: { "dialog.openFolder": "/home/ana/code/atlas" },
    });
    const { page } = h;
    for (let i = 0; i < 2; i++) await page.getByRole("button", { name: "Continue" }).filter({ visible: true }).click();
    await page.getByText("Give it something to know.").waitFor();
    await page.getByRole("button", { name: "Add a folder or repo" }).click();
    await page.getByText("Could not read that folder.").waitFor();
    await h.emit("index", [job("/home/ana/code/atlas", "failed", { error: OFFLINE })]);
    await page.getByRole("button", { name: "Try again atlas" }).click();
    await page.getByText("Indexing", { exact: true }).waitFor();
    expect(h.calls.find((c) => c.name === "refresh_source")?.args).toEqual({ path: "/home/ana/code/atlas" });
    await h.emit("index", [job("/home/ana/code/atlas", "files", { done: 10, total: 40 })]);
    await h.emit("index", []);
    again.settle({ project: "atlas", files: 40, commits: 12, notes: 0 });
    await page.getByText("40 files, 12 commits, 0 notes").waitFor();
    expect(await page.getByText("Could not read that folder.").count()).toBe(0);
    await h.shot(`panel-onboarding-folder-again-${scheme}`);
    await h.close();
  });
});
