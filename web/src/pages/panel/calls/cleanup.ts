// Redoing a kept call's transcript from its recording, with the speakers taken from the
// live transcript. The live transcript is replaced only when every piece answered well.
import { callCommand, callDirect, type PieceLine as Line } from "../../../bridge";

export type LiveSegment = { speaker: string; name?: string | null; startMs: number; endMs?: number | null };
export type CleanSegment = { speaker: "me" | "them"; name?: string; text: string; startMs: number; endMs: number };
export type CallForCleanup = {
  id: string; startedAt: string; endedAt: string | null; hasRecording: boolean; cleaned: boolean; segments: LiveSegment[];
};

const running = new Map<string, Promise<boolean>>();
const failed = new Set<string>();

export function needsCleanup(c: CallForCleanup): boolean {
  return c.hasRecording && c.endedAt !== null && !c.cleaned && c.segments.length > 0 && !failed.has(c.id);
}

/** Assigns the service's voice labels of one piece to the user or the other side. */
export function assignSpeakers(lines: readonly Line[], live: readonly LiveSegment[], windowEnd: number): CleanSegment[] {
  const spans = lines.map((l, i) => {
    const from = l.start * 1000;
    const next = i + 1 < lines.length ? lines[i + 1].start * 1000 : windowEnd;
    return { line: l, from, to: Math.max(from + 500, next) };
  });
  const totals = new Map<string, Map<string, number>>();
  for (const sp of spans) {
    for (const s of live) {
      const end = s.endMs ?? s.startMs + 1000;
      const overlap = Math.min(sp.to, end) - Math.max(sp.from, s.startMs);
      if (overlap <= 0) continue;
      const key = s.speaker === "me" ? "me" : "them:" + (s.name ?? "");
      const perLabel = totals.get(sp.line.speaker) ?? new Map<string, number>();
      totals.set(sp.line.speaker, perLabel);
      perLabel.set(key, (perLabel.get(key) ?? 0) + overlap);
    }
  }
  let me: string | undefined;
  let meTotal = 0;
  for (const [label, keys] of totals) {
    let topKey = "";
    let top = -Infinity;
    for (const [k, v] of keys) if (v > top) [topKey, top] = [k, v];
    const m = keys.get("me") ?? 0;
    if (topKey === "me" && m > 0 && m > meTotal) [me, meTotal] = [label, m];
  }
  const nameOf = (label: string): string | undefined => {
    const keys = totals.get(label);
    if (!keys) return undefined;
    let others = 0;
    let best: [string, number] | undefined;
    for (const [k, v] of keys) {
      if (k === "me") continue;
      others += v;
      if (k !== "them:" && (!best || v > best[1])) best = [k.slice(5), v];
    }
    return best && best[1] >= 0.25 * others ? best[0] : undefined;
  };
  return spans.map(({ line, from, to }) => {
    const isMe = line.speaker === me;
    const name = isMe ? undefined : nameOf(line.speaker);
    return { speaker: isMe ? "me" : "them", ...(name ? { name } : {}), text: line.text.trim(), startMs: Math.round(from), endMs: Math.round(to) };
  });
}

/** Builds the clean transcript from the pieces' replies (in piece order). */
export function cleanSegments(
  pieces: readonly { startMs: number; lines: Line[] }[],
  live: readonly LiveSegment[],
  callLengthMs: number,
): CleanSegment[] {
  const out: CleanSegment[] = [];
  pieces.forEach((p, k) => {
    const windowEnd = k + 1 < pieces.length ? pieces[k + 1].startMs : callLengthMs;
    const lines = p.lines
      .map((l) => ({ ...l, start: l.start + p.startMs / 1000 }))
      .filter((l) => l.start * 1000 < windowEnd + 2000);
    const near = live.filter((s) => (s.endMs ?? s.startMs + 1000) > p.startMs && s.startMs < windowEnd);
    out.push(...assignSpeakers(lines, near, windowEnd));
  });
  return out;
}

async function run(call: CallForCleanup): Promise<boolean> {
  const items = await callCommand("call_audio", { id: call.id });
  if (!items || items.length === 0) return false;
  const results: { startMs: number; lines: Line[] }[] = new Array(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      // the bridge refuses a reply without a list of well-formed lines: it is malformed, not an empty piece
      const reply = await callDirect("transcribe_piece", { path: items[i].path });
      if (!reply) throw new Error("a piece of the recording came back malformed");
      results[i] = { startMs: items[i].startMs, lines: reply.lines };
    }
  };
  await Promise.all(Array.from({ length: Math.min(3, items.length) }, worker));
  const length = Date.parse(call.endedAt ?? "") - Date.parse(call.startedAt);
  const segments = cleanSegments(results, call.segments, length);
  if (segments.length === 0) return false;
  return (await callCommand("call_transcript_replace", { id: call.id, segments })) === true;
}

/** Replaces the call's transcript with one made from its recording; true when replaced. */
export function cleanUpTranscript(call: CallForCleanup): Promise<boolean> {
  const going = running.get(call.id);
  if (going) return going;
  const p = run(call)
    .catch(() => false)
    .then((ok) => {
      if (!ok) failed.add(call.id);
      running.delete(call.id);
      return ok;
    });
  running.set(call.id, p);
  return p;
}

/** Forgets the failed calls (for tests: the page forgets them on reload). */
export function forgetCleanupFailures(): void {
  failed.clear();
}
