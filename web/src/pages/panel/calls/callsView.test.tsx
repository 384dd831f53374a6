import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { answer, calls } from "../../../test/standin";
import { CallsView, ENDING_REREADS } from "./CallsView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const detail = (endedAt: string | null, texts: string[]) => ({
  id: "c1", title: "Call", startedAt: "2026-12-17T09:00:00Z", endedAt,
  segments: texts.map((text, i) => ({ id: "s" + i, speaker: "me", name: null, text, startMs: i * 1000, endMs: i * 1000 + 900 })),
  moments: [], tasks: [], hasRecording: false, project: null, cleaned: false, toldAt: null,
});

afterEach(() => vi.useRealTimers());

describe("Call details of a call still ending", () => {
  // A busy machine: the speech program's last lines, and with them the call's end, come 20 s after the stop.
  it("is read until its end time arrives, and only then asks for a summary", async () => {
    vi.useFakeTimers();
    let reads = 0;
    answer("call_detail", () => (++reads > 40 ? detail("2026-12-17T09:05:00Z", ["We ship on Friday."]) : detail(null, [])));
    answer("call_summary_get", []);
    const host = document.createElement("div");
    const root = createRoot(host);
    await act(async () => root.render(<CallsView selected="c1" onBack={() => {}} />));
    for (let i = 0; i < 45; i++) await act(async () => { await vi.advanceTimersByTimeAsync(500); });
    expect(reads).toBe(41);
    expect(host.textContent).not.toContain("No transcript was saved for this call.");
    expect(calls.some((c) => c.name === "call_summary_get")).toBe(true);
    act(() => root.unmount());
  });

  it("stops reading after the longest end the application may take", async () => {
    vi.useFakeTimers();
    let reads = 0;
    answer("call_detail", () => (++reads, detail(null, [])));
    const host = document.createElement("div");
    const root = createRoot(host);
    await act(async () => root.render(<CallsView selected="c1" onBack={() => {}} />));
    for (let i = 0; i < ENDING_REREADS + 10; i++) await act(async () => { await vi.advanceTimersByTimeAsync(500); });
    expect(reads).toBe(ENDING_REREADS + 1);
    act(() => root.unmount());
  });
});
