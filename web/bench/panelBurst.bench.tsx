// A burst of 3,000 service texts reaching the panel in one script (as the application hands a page
// everything that piled up while its main thread was busy): the longest stretch the page's event loop
// is held, from the first text to the call view drawn with all of them, against the 0.2 s limit,
// beside the same burst handled in one go (the link with no slice). Run: npx vitest bench --run bench/
import { act } from "react";
import { createRoot } from "react-dom/client";
import { bench } from "vitest";
import { answer } from "../src/test/standin";
import { LiveCallStore } from "../src/pages/panel/calls/controller";
import { MESSAGE_SLICE_MS, openLiveLink } from "../src/pages/panel/calls/liveLink";
import { LiveCall } from "../src/pages/panel/calls/LiveCall";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const S = "9b2d1c40-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
const LIMIT_MS = 200;
const texts = Array.from({ length: 3000 }, (_, i) =>
  JSON.stringify({
    t: "segment",
    segment: { id: "s" + i, sessionId: S, speaker: i % 2 ? "me" : "them", text: "We should schedule the meeting for next week, item " + i, startMs: i * 1000, endMs: i * 1000 + 900, isFinal: true },
  }),
);

/** The longest turn of the event loop while the burst is handled and drawn, in ms. */
async function longestTurn(sliceMs: number): Promise<number> {
  for (const name of ["capture_stop", "consent_shown", "set_keep", "capture_counts", "capture_watch_available", "session_connected"]) answer(name, null);
  answer("capture_start", S);
  const turns: number[] = [];
  let turnStart = 0;
  const later = (fn: () => void) =>
    void setTimeout(() => {
      turnStart = performance.now();
      act(() => fn());
      turns.push(performance.now() - turnStart);
    }, 0);
  const store = new LiveCallStore({
    openLink: (m, c, e) => openLiveLink(m, c, e, { now: () => performance.now(), later, sliceMs }),
    health: async () => undefined,
  });
  store.start();
  await store.begin({ recordVideo: false, microphoneOnly: true });
  const root = createRoot(document.createElement("div"));
  act(() => root.render(<LiveCall call={store as never} openSettings={() => {}} onFinished={() => {}} />));
  turnStart = performance.now();
  act(() => {
    for (const t of texts) window.__korvelEvent?.("panel", t);
  });
  turns.push(performance.now() - turnStart);
  while (store.get().segments.length < texts.length) await new Promise((r) => setTimeout(r, 1));
  act(() => root.unmount());
  store.dispose();
  return Math.max(...turns);
}

bench(
  "3,000 service texts in one burst",
  async () => {
    const sliced = await longestTurn(MESSAGE_SLICE_MS);
    const whole = await longestTurn(Number.POSITIVE_INFINITY);
    console.log(
      `longest page turn: ${(sliced / 1000).toFixed(3)} s in slices of ${MESSAGE_SLICE_MS} ms ` +
        `(limit 0.2 s: ${(sliced / LIMIT_MS).toFixed(2)}x); in one go ${(whole / 1000).toFixed(3)} s (${(whole / LIMIT_MS).toFixed(2)}x)`,
    );
  },
  { iterations: 3, warmupIterations: 1, time: 0, warmupTime: 0 },
);
