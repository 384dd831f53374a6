// Timeline events for the panel's unit tests.

import type { TimelineEvent } from "./shared";

export function ev(id: string, kind: string, project: string | null, ts: string, text = id, extra: Partial<TimelineEvent> = {}): TimelineEvent {
  return { id, ts, kind, project, actor: "me", text, entities: [], source: { kind: "git", title: "", ref: "" }, ...extra };
}
