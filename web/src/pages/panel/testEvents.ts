// Timeline events for the panel's unit tests.

import type { TimelineEvent } from "./shared";

type Kind = TimelineEvent["kind"];

export function ev(id: string, kind: Kind, project: string | null, ts: string, text = id, extra: Partial<TimelineEvent> = {}): TimelineEvent {
  return { id, ts, kind, project, actor: "me", text, entities: [], source: { kind: "git", title: "", ref: "" }, ...extra };
}
