// Small builders of the application's answers for the browser tests.

/** A local date-time today (or `dayOffset` days away) at hh:mm, as the ISO-8601 UTC text the timeline uses. */
export function at(hhmm: string, dayOffset = 0, base = new Date()): string {
  const [h, m] = hhmm.split(":").map(Number);
  const d = new Date(base.getFullYear(), base.getMonth(), base.getDate() + dayOffset, h, m, 0, 0);
  return d.toISOString();
}

let seq = 0;

/** One timeline row as the `timeline` command answers it. */
export function event(kind: string, ts: string, text: string, project: string | null = "atlas", ref = "") {
  seq += 1;
  return {
    id: `t:${seq}`,
    ts,
    kind,
    project,
    actor: "me",
    text,
    entities: [],
    source: { kind: "local", title: ref || text, ref: ref || `ref-${seq}` },
  };
}

/** One task as the `promises` command answers it. */
export function task(id: string, text: string, extra: Record<string, unknown> = {}) {
  return { id, sessionId: "", text, atMs: 0, status: "open", ...extra };
}
