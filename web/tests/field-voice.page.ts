import { beforeEach, describe, expect, test } from "vitest";
import { until, useBrowserPages, type OpenOptions, type VoiceConnection } from "./harness";
import { answerTurn, openField } from "./field-fixtures";

const env = useBrowserPages();
beforeEach(() => {
  env.server.service.reset();
  env.server.voice.reset();
  let n = 0;
  env.server.service.on("/voice/ticket", () => ({ json: { ticket: "tk-" + ++n } }));
});
const voiceCommands = (extra: OpenOptions["commands"] = {}): OpenOptions["commands"] => ({
  voice_setting: true,
  voice_name: "male",
  voice_start: null,
  voice_stop: null,
  ...extra,
});
const open = (commands: OpenOptions["commands"] = {}, opts: OpenOptions = {}) =>
  openField(env, { ...opts, commands: voiceCommands(commands) });

/** Base64 of `seconds` of a quiet 24 kHz tone, as the service sends answer audio. */
function answerAudio(seconds: number): string {
  const samples = new Int16Array(Math.round(24_000 * seconds));
  for (let i = 0; i < samples.length; i++) samples[i] = Math.round(2000 * Math.sin((2 * Math.PI * 440 * i) / 24_000));
  return Buffer.from(samples.buffer).toString("base64");
}

const connection = async (i: number): Promise<VoiceConnection> => {
  await until(() => env.server.voice.connections.length > i, `voice connection ${i + 1}`);
  const c = env.server.voice.connections[i];
  await until(() => c.received.some((m) => m?.setup), "the set-up message");
  return c;
};

describe("quick-ask page: talking", () => {
  test("holding the shortcut: a short press only opens; a hold listens, the answer is spoken and carded", async () => {
    const h = await open();
    const { page } = h;
    const link = await connection(0);
    expect(link.ticket).toBe("tk-1");
    expect(link.received[0].setup.voice).toBe("male");
    expect(Object.keys(link.received[0].setup.context).sort()).toEqual(["earlier", "projects", "timezone", "today"]);
    await page.locator(".mic").waitFor();
    expect(await page.getAttribute(".ask-input", "placeholder")).toBe("Ask anything, or hold Alt+Space to talk");

    // a press let go before the hold delay opens the panel without listening
    // (all three in one turn of the page: a busy machine must not stretch the press past the delay)
    await page.evaluate(() => {
      window.__korvelEvent?.("field-key", true);
      window.__korvelEvent?.("field-shown", true);
      window.__korvelEvent?.("field-key", false);
    });
    await page.waitForTimeout(500);
    expect(h.calls.filter((c) => c.name === "voice_start")).toHaveLength(0);

    // held: listening after 250 ms, the microphone's audio goes out, let go stops it
    await h.emit("field-key", true);
    await h.emit("field-shown", true);
    await page.getByText("Listening. Let go to ask.").waitFor();
    expect(await page.getAttribute(".mic", "data-live")).toBe("1");
    expect(await page.getAttribute(".mic", "aria-label")).toBe("Stop listening");
    expect(await page.getAttribute(".pill", "data-voice")).toBe("listening");
    await h.shot("field-voice-listening");
    await h.emit("voice-audio", "AAECAw==");
    await h.emit("voice-audio", "BAUGBw==");
    await h.emit("field-key", false);
    await until(() => h.calls.some((c) => c.name === "voice_stop"), "voice_stop");
    await h.emit("voice-ended", null);
    await until(() => link.audio().length === 3, "the silence tail");
    expect(link.audio().slice(0, 2)).toEqual(["AAECAw==", "BAUGBw=="]);
    expect(link.audio()[2]).toBe("A".repeat(38_400));
    expect(env.server.voice.connections).toHaveLength(1); // one link for the whole conversation

    // the service hears the question, runs a tool here, then answers aloud
    link.send({ serverContent: { inputTranscription: { text: "What do I " } } });
    link.send({ serverContent: { inputTranscription: { text: "owe?" } } });
    await page.waitForFunction(() => (document.querySelector(".ask-input") as HTMLInputElement).value === "What do I owe?");
    link.send({ toolCall: { functionCalls: [{ id: "c1", name: "tasks", args: {} }] } });
    await page.getByText("Checking your tasks").waitFor();
    await until(() => link.received.some((m) => m?.toolResponse), "the tool results");
    const results = link.received.find((m) => m?.toolResponse).toolResponse.functionResponses;
    expect(results[0]).toMatchObject({ id: "c1", name: "tasks" });
    expect(results[0].response.results.map((r: { id: string }) => r.id)).toEqual(["p1"]);
    link.send({ serverContent: { turnComplete: true } });
    link.send({ serverContent: { outputTranscription: { text: "You owe Ana the deck." } } });
    link.send({ serverContent: { modelTurn: { parts: [{ inlineData: { data: answerAudio(3) } }] } } });
    link.send({ serverContent: { turnComplete: true } });
    await page.getByText("Speaking. Esc to stop.").waitFor();
    await page.locator(".answer-card").waitFor();
    expect(await page.locator(".answer-line").allTextContents()).toEqual(["You owe Ana the deck.1"]);
    expect(await page.locator(".sources summary").textContent()).toBe("1 source");
    await h.shot("field-voice-speaking");
    const talk = await page.evaluate(() => Object.entries(localStorage).filter(([k]) => k.startsWith("korvel.talk.")));
    expect(JSON.parse(talk[0][1])).toEqual([{ asked: "What do I owe?", said: "You owe Ana the deck." }]);

    // Escape while speaking only silences
    await page.keyboard.press("Escape");
    await page.getByText("Speaking. Esc to stop.").waitFor({ state: "detached" });
    expect(h.calls.some((c) => c.name === "field_toggle")).toBe(false);
    expect(await page.locator(".answer-card").count()).toBe(1);
    expect(h.outside).toEqual([]);
    expect(h.console.filter((l) => l.startsWith("pageerror"))).toEqual([]);
    await h.close();
  });

  test("the microphone button, and hiding the panel while listening closes the link", async () => {
    const h = await open({ voice_name: null });
    const { page } = h;
    const link = await connection(0);
    expect(link.received[0].setup.voice).toBe("female"); // no answer counts as female
    await page.locator(".mic:not([disabled])").click();
    await page.getByText("Listening. Just ask. Press the mic to stop.").waitFor();
    await page.locator(".mic").click();
    await until(() => h.calls.some((c) => c.name === "voice_stop"), "voice_stop");
    expect(await page.getAttribute(".mic", "data-live")).toBe("0");
    expect(await page.getAttribute(".mic", "aria-label")).toBe("Talk to Korvel");

    await page.locator(".mic").click();
    await page.getByText("Listening. Just ask. Press the mic to stop.").waitFor();
    await h.emit("field-shown", false);
    await until(() => link.closed, "the link closed");
    expect(h.calls.filter((c) => c.name === "voice_stop")).toHaveLength(2);
    expect(await page.locator(".voice-line").count()).toBe(0);

    // shown again: a new link with a new ticket
    await h.emit("field-shown", true);
    expect((await connection(1)).ticket).toBe("tk-2");
    await h.close();
  });

  test("letting go while the microphone is still starting stops it once it runs", async () => {
    let starts = 0;
    const h = await open({ voice_start: () => (starts++, new Promise((ok) => setTimeout(() => ok(null), 800))) });
    await connection(0);
    await h.page.locator(".mic:not([disabled])").waitFor();
    await h.emit("field-key", true);
    await h.emit("field-shown", true);
    await until(() => starts === 1, "voice_start");
    await h.emit("field-key", false); // while voice_start has not answered yet
    await until(() => h.calls.some((c) => c.name === "voice_stop"), "voice_stop after the start");
    await h.page.waitForTimeout(200);
    expect(await h.page.getAttribute(".mic", "data-live")).toBe("0");
    expect(await h.page.locator(".voice-line").count()).toBe(0);
    await h.close();
  });

  test("a typed answer closes the link and opens one that knows the exchange", async () => {
    env.server.service.script("/agent", [
      { json: { content: { role: "model", parts: [{ functionCall: { name: "tasks" } }] }, calls: [{ id: "c1", name: "tasks", args: {} }] } },
      answerTurn([{ text: "The deck is due Friday.", refs: ["p1"] }]),
    ]);
    const h = await open();
    const first = await connection(0);
    await h.page.fill(".ask-input", "when is the deck due?");
    await h.page.press(".ask-input", "Enter");
    await until(() => first.closed, "the first link closed");
    const second = await connection(1);
    expect(second.received[0].setup.context.earlier).toEqual([{ asked: "when is the deck due?", said: "The deck is due Friday." }]);
    expect(second.ticket).toBe("tk-2");
    await h.close();
  });

  test.each([
    ["the ticket refused at start, then the user's press shows why", 401, null, "Voice isn't working right now. Try again in a moment, or type.", "Sign in to Korvel (Settings) to get answers."],
    ["a microphone that cannot start", 200, "Error: Voice is off. Turn on Talk to Korvel in Settings.", "", "Voice is off. Turn on Talk to Korvel in Settings."],
  ])("%s", async (_what, ticketStatus, micError, atStart, afterPress) => {
    env.server.service.on("/voice/ticket", () => (ticketStatus === 200 ? { json: { ticket: "tk" } } : { status: ticketStatus, json: {} }));
    const h = await open({
      voice_start: () => {
        if (micError) throw new Error(micError);
        return null;
      },
    });
    const { page } = h;
    await page.locator(".mic").waitFor();
    if (atStart) await page.locator(".voice-line", { hasText: atStart }).waitFor();
    else await connection(0);
    await page.locator(".mic:not([disabled])").click();
    await page.locator(".voice-line", { hasText: afterPress }).waitFor();
    expect(await page.locator(".voice-line").textContent()).toBe(afterPress);
    await h.close();
  });

  test("the voice line: a step ends with a turn that says nothing; an old error goes once a link opens", async () => {
    let refuse = true;
    env.server.service.on("/voice/ticket", () => (refuse ? { status: 503, json: {} } : { json: { ticket: "tk" } }));
    const h = await open({ calls_list: [] });
    const { page } = h;
    await page.locator(".voice-line", { hasText: "Voice isn't working right now." }).waitFor();

    // shown again with the service back: the link opens, and the old failure leaves the line
    refuse = false;
    await h.emit("field-shown", false);
    await h.emit("field-shown", true);
    const link = await connection(0);
    await page.locator(".voice-line").waitFor({ state: "detached" });

    // a spoken question, a tool step, and a turn that ends with nothing said
    link.send({ serverContent: { inputTranscription: { text: "Any calls today?" } } });
    link.send({ toolCall: { functionCalls: [{ id: "c1", name: "calls", args: {} }] } });
    await page.getByText("Checking your calls").waitFor();
    await until(() => link.received.some((m) => m?.toolResponse), "the tool results");
    link.send({ serverContent: { turnComplete: true } });
    link.send({ serverContent: { turnComplete: true } });
    await page.getByText("Checking your calls").waitFor({ state: "detached" });
    expect(await page.locator(".pill").getAttribute("data-thinking")).toBe("0");
    await h.shot("field-voice-unanswered-light");
    await h.close();
  });

  test("voice off: no button, the plain hint, no link", async () => {
    const h = await open({ voice_setting: false });
    await h.page.waitForFunction(() => document.querySelector(".ask-input") !== null);
    await until(() => h.calls.some((c) => c.name === "voice_setting"), "voice_setting");
    await h.emit("field-shown", true);
    await h.page.waitForTimeout(300);
    expect(await h.page.locator(".mic").count()).toBe(0);
    expect(await h.page.getAttribute(".ask-input", "placeholder")).toBe("Ask Korvel anything");
    expect(env.server.service.requests.filter((r) => r.path === "/voice/ticket")).toHaveLength(0);
    await h.close();
  });
});
