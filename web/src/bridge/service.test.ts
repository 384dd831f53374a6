import { describe, expect, test, vi } from "vitest";
import { answer } from "../test/standin";
import { callSummary, health, promiseCheck, ServiceError, voiceSocketUrl, voiceTicket } from "./service";

function fake(status: number, body: unknown) {
  const seen: { url: string; init: RequestInit }[] = [];
  const f = (async (url: string, init: RequestInit) => {
    seen.push({ url, init });
    return new Response(typeof body === "string" ? body : JSON.stringify(body), { status });
  }) as unknown as typeof fetch;
  return { f, seen };
}

describe("service endpoints", () => {
  test("health goes out without headers; the rest carry the token", async () => {
    answer("api_url", "https://svc.test/");
    answer("api_token", "tok");
    const h = fake(200, { transcriptionConfigured: true, extra: 1 });
    expect((await health(h.f)).transcriptionConfigured).toBe(true);
    expect(h.seen[0].url).toBe("https://svc.test/health");
    expect(h.seen[0].init.headers).toBeUndefined();
    const t = fake(200, { ticket: "t 1" });
    expect(await voiceTicket(t.f)).toBe("t 1");
    expect(t.seen[0].init.headers).toEqual({ "content-type": "application/json", authorization: "Bearer tok" });
    expect(t.seen[0].init.body).toBe("{}");
    expect(await voiceSocketUrl("t 1")).toBe("wss://svc.test/voice?ticket=t%201");
  });

  test("a 401 carries the signed-out text; other failures name the endpoint", async () => {
    answer("api_url", "http://127.0.0.1:9");
    const refused = await callSummary("Call", [], fake(401, {}).f).catch((e) => e);
    expect(refused).toBeInstanceOf(ServiceError);
    expect(refused.refusal).toBe("Sign in to Korvel (Settings) to get answers.");
    await expect(promiseCheck("a\nb", fake(500, "oops").f)).rejects.toThrow("promise-check answered 500");
    await expect(promiseCheck("a", fake(200, { promise: "yes" }).f)).rejects.toThrow(
      "Korvel's service answered something Korvel does not understand.",
    );
  });

  test("a request that reaches nothing fails with the application's sentence, not the engine's word", async () => {
    answer("api_url", "http://127.0.0.1:9");
    for (const word of ["Load failed", "Failed to fetch", "NetworkError when attempting to fetch resource."]) {
      const down = (async () => {
        throw new TypeError(word);
      }) as unknown as typeof fetch;
      await expect(promiseCheck("a", down)).rejects.toThrow(/^Can't reach Korvel's service\. Check your connection\.$/);
    }
    // a failure that is not the network's keeps its own text
    const broken = (async () => {
      throw new Error("disk on fire");
    }) as unknown as typeof fetch;
    await expect(promiseCheck("a", broken)).rejects.toThrow("disk on fire");
  });

  test("a refused voice ticket shows the service's own sentence; a malformed one names no endpoint", async () => {
    answer("api_url", "http://127.0.0.1:9");
    answer("api_token", "tok");
    await expect(voiceTicket(fake(503, { message: "Voice is resting; try again in a minute." }).f)).rejects.toThrow(
      "Voice is resting; try again in a minute.",
    );
    await expect(voiceTicket(fake(503, { message: " " }).f)).rejects.toThrow("voice 503");
    await expect(voiceTicket(fake(503, "<html>busy</html>").f)).rejects.toThrow("voice 503");
    const odd = await voiceTicket(fake(200, { ticket: 5 }).f).catch((e: Error) => e.message);
    expect(odd).toBe("Korvel's service answered something Korvel does not understand.");
  });

  test("a summary's missing lists are empty", async () => {
    answer("api_url", "http://127.0.0.1:9");
    expect(await callSummary("Call", [{ speaker: "me", text: "hi", startMs: 0 }], fake(200, { summary: "S" }).f)).toMatchObject({
      summary: "S",
      decisions: [],
      openQuestions: [],
      actionItems: [],
    });
  });

  test("each endpoint has its own time limit", async () => {
    answer("api_url", "http://127.0.0.1:9");
    vi.useFakeTimers();
    const hang = ((_u: string, init: RequestInit) =>
      new Promise((_ok, fail) => init.signal!.addEventListener("abort", () => fail(init.signal!.reason)))) as unknown as typeof fetch;
    const h = health(hang).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(2500);
    expect(await h).toBe("the service did not reply within 2.5 seconds");
    vi.useRealTimers();
  });
});
