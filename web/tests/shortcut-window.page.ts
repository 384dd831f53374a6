// The quick-ask shortcut as the pages show it (the one in use, and why it does not work),
// the recorder's refusal of a key that is typed, the quick-ask window without a compositing
// manager, Escape's hush, the voice link dropped by the service, and the panel without a
// drag strip under the system title bar.
import { beforeEach, describe, expect, test } from "vitest";
import { openPage, until, useBrowserPages } from "./harness";
import { openField } from "./field-fixtures";
import { busyApp, onboarded, quietApp } from "./panel-fixtures";

const env = useBrowserPages();
beforeEach(() => {
  env.server.service.reset();
  env.server.voice.reset();
  env.server.service.on("/voice/ticket", () => ({ json: { ticket: "tk" } }));
});

const taken = { accelerator: "Alt+Space", working: false, why: "another application already uses Alt+Space" };
const recorded = { accelerator: "Control+Alt+KeyK", working: true, why: "" };
const voiceOn = { voice_setting: true, voice_name: "male", voice_start: null, voice_stop: null };

async function openHome(scheme: "light" | "dark", shortcut: unknown) {
  const h = await openPage(env.browser, env.server, "index.html", { scheme, commands: quietApp(), shell: { "field.shortcut": shortcut } });
  await onboarded(h.page);
  await h.page.getByRole("heading", { name: "Today" }).waitFor();
  return h;
}

describe("the shortcut in use", () => {
  test.each(["light", "dark"] as const)("home says a shortcut another program holds is not working (%s)", async (scheme) => {
    const h = await openHome(scheme, taken);
    const widget = h.page.getByRole("button", { name: /Ask Korvel anything/ });
    await widget.getByText("Alt+Space is not working: another application already uses Alt+Space.").waitFor();
    expect(await widget.locator("kbd.broken").textContent()).toBe("Alt+Space");
    await h.shot(`panel-home-shortcut-broken-${scheme}`);
    await h.close();
  });

  test("home shows the recorded shortcut, and follows a change", async () => {
    const h = await openHome("light", recorded);
    const widget = h.page.getByRole("button", { name: /Ask Korvel anything/ });
    await widget.locator("kbd", { hasText: "Ctrl+Alt+K" }).waitFor();
    await h.emit("field-shortcut", { accelerator: "Super+KeyJ", working: true, why: "" });
    await widget.locator("kbd", { hasText: "Super+J" }).waitFor();
    expect(await h.page.getByText("⌥").count()).toBe(0);
    await h.close();
  });

  test.each(["light", "dark"] as const)("settings shows why the shortcut does not work (%s)", async (scheme) => {
    const h = await openPage(env.browser, env.server, "index.html", { scheme, commands: busyApp(), shell: { "field.shortcut": taken } });
    await onboarded(h.page);
    await h.page.getByRole("button", { name: "Settings" }).click();
    await h.page.getByRole("heading", { name: "Settings" }).waitFor();
    await h.page.getByText("Alt+Space is not working: another application already uses Alt+Space.").waitFor();
    expect(await h.page.getByRole("button", { name: "Keyboard shortcut" }).textContent()).toBe("Alt+Space");
    await h.page.getByText("Keyboard shortcut").scrollIntoViewIfNeeded();
    await h.shot(`panel-settings-shortcut-broken-${scheme}`);
    await h.close();
  });

  test("the recorder refuses a key with Shift alone, or none, with a sentence and without asking the application", async () => {
    const h = await openPage(env.browser, env.server, "index.html", { commands: { ...busyApp(), field_hotkey: null } });
    await onboarded(h.page);
    await h.page.getByRole("button", { name: "Settings" }).click();
    const recorder = h.page.getByRole("button", { name: "Keyboard shortcut" });
    await recorder.click();
    await h.page.keyboard.press("Shift+KeyK");
    await h.page.getByText("Shift+K needs Ctrl, Alt or Super: without one, K could no longer be typed anywhere.").waitFor();
    expect(await recorder.textContent()).toBe("Alt+Space");
    await recorder.click();
    await h.page.keyboard.press("Digit7");
    await h.page.getByText("7 needs Ctrl, Alt or Super: without one, 7 could no longer be typed anywhere.").waitFor();
    expect(h.calls.filter((c) => c.name === "field_hotkey")).toEqual([]);
    await h.close();
  });

  test.each(["light", "dark"] as const)("the quick-ask page: the recorded shortcut in its hint, and a broken one said (%s)", async (scheme) => {
    const h = await openField(env, { scheme, commands: voiceOn, shell: { "field.shortcut": recorded } });
    await h.page.locator(".mic").waitFor();
    await h.page.waitForFunction(() => (document.querySelector(".ask-input") as HTMLInputElement).placeholder === "Ask anything, or hold Ctrl+Alt+K to talk");
    await h.emit("field-shortcut", taken);
    await h.page.getByText("Alt+Space is not working: another application already uses Alt+Space. Choose another in Korvel's settings.").waitFor();
    expect(await h.page.getAttribute(".ask-input", "placeholder")).toBe("Ask Korvel anything");
    await h.shot(`field-shortcut-broken-${scheme}`);
    await h.close();
  });
});

describe("the quick-ask window", () => {
  test.each(["light", "dark"] as const)("without a compositing manager the page paints the whole window (%s)", async (scheme) => {
    const h = await openField(env, { scheme });
    await h.page.locator(".pill").waitFor();
    const clear = await h.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await h.page.evaluate(() => (document.documentElement.dataset.window = "opaque"));
    const opaque = await h.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(clear).toBe("rgba(0, 0, 0, 0)");
    expect(opaque).toBe(scheme === "light" ? "rgb(232, 232, 234)" : "rgb(22, 23, 25)");
    await h.shot(`field-opaque-${scheme}`);
    await h.close();
  });

  test("Escape grabbed by the application hushes a spoken answer, and the page says when an answer speaks", async () => {
    // a page of an earlier test may still be letting its own link go: take only links opened after this page
    const earlier = env.server.voice.connections.length;
    const h = await openField(env, { commands: voiceOn, shell: { "field.speaking": null } });
    const live = () =>
      env.server.voice.connections.slice(earlier).find((c) => !c.closed && c.received.some((m) => m?.setup));
    await until(() => live() !== undefined, "the set-up");
    const link = live()!;
    // the answer is sent once the page has its link ready, as a service answers only a question asked on it
    await h.page.waitForFunction(() => document.querySelector(".pill")?.getAttribute("data-voice") === "");
    const samples = new Int16Array(24_000 * 3);
    link.send({ serverContent: { inputTranscription: { text: "What do I owe?" } } });
    link.send({ serverContent: { outputTranscription: { text: "You owe Ana the deck." } } });
    link.send({ serverContent: { modelTurn: { parts: [{ inlineData: { data: Buffer.from(samples.buffer).toString("base64") } }] } } });
    link.send({ serverContent: { turnComplete: true } });
    await h.page.getByText("Speaking. Esc to stop.").waitFor();
    const speaking = () => h.calls.filter((c) => c.name === "field.speaking").map((c) => c.args.speaking);
    await until(() => speaking().at(-1) === true, "speaking reported");
    await h.emit("field-hush", null);
    await h.page.getByText("Speaking. Esc to stop.").waitFor({ state: "detached" });
    await until(() => speaking().at(-1) === false, "quiet reported");
    expect(h.calls.some((c) => c.name === "field_toggle")).toBe(false);
    expect(await h.page.locator(".answer-card").count()).toBe(1);
    await h.close();
  });

  test("the service dropping the link while the shortcut is held turns the microphone off and says so", async () => {
    const earlier = env.server.voice.connections.length;
    const h = await openField(env, { commands: voiceOn });
    const live = () =>
      env.server.voice.connections.slice(earlier).find((c) => !c.closed && c.received.some((m) => m?.setup));
    await until(() => live() !== undefined, "the set-up");
    const link = live()!;
    await h.emit("field-key", true);
    await h.emit("field-shown", true);
    await h.page.getByText("Listening. Let go to ask.").waitFor();
    link.close();
    await h.page.getByText("The voice conversation ended. Press the mic to talk again.").waitFor();
    await until(() => h.calls.some((c) => c.name === "voice_stop"), "voice_stop");
    expect(await h.page.getAttribute(".mic", "data-live")).toBe("0");
    await h.emit("field-key", false);
    await h.shot("field-voice-ended-light");
    expect(h.calls.filter((c) => c.name === "voice_stop")).toHaveLength(1);
    await h.close();
  });
});

describe("the panel window", () => {
  test("its views start at their own header: the system title bar is the place to drag", async () => {
    const h = await openHome("light", recorded);
    expect(await h.page.locator(".drag-strip, .titlebar-spacer").count()).toBe(0);
    const top = await h.page.locator(".headerbar").first().evaluate((e) => e.getBoundingClientRect().top);
    expect(top).toBe(0);
    await h.close();
  });
});
