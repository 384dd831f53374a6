// The shapes that pages exchange with the application and the service.
//
// Every answer that enters a page is checked here, element by element: a field of the
// wrong type or a value outside its enumeration rejects the whole element, keys a shape
// does not list are dropped, an "optional" field may be absent but not null, an
// "or null" field must be present and may be null.
import { z } from "zod";

export const Speaker = z.enum(["me", "them"]);
export const Actor = z.enum(["me", "them", "system"]);
export const EventKind = z.enum([
  "question", "claim", "promise", "answer", "ask", "commit", "edit", "open", "window",
  "call_start", "call_end", "note", "decision", "meeting",
]);
export const SourceKind = z.enum([
  "doc", "ticket", "crm", "calendar", "status", "local", "repo", "git", "agent", "call",
  "timeline", "brenlow", "web",
]);
export const EntityKind = z.enum([
  "account", "person", "ticket", "feature", "project", "file", "branch", "symbol", "date",
  "money", "app",
]);
export const MomentKind = z.enum(["question", "claim", "promise"]);
export const Confidence = z.enum(["confirmed", "likely", "unsure"]);
export const DraftKind = z.enum(["email", "ticket", "calendar", "crm_note"]);
export const DraftTier = z.enum(["inform", "recommend", "commit"]);
export const TaskStatus = z.enum(["open", "done", "drafted", "approved", "sent", "dismissed"]);

const text = z.string();
const num = z.number();

export const Entity = z.object({ kind: EntityKind, text, ref: text, start: num, end: num });

export const Segment = z.object({
  id: text, sessionId: text, speaker: Speaker, text, startMs: num, endMs: num,
  isFinal: z.boolean(), name: text.optional(),
});

export const Moment = z.object({
  id: text, sessionId: text, kind: MomentKind, text, segmentId: text, atMs: num,
  entities: z.array(Entity).default([]),
});

export const SourceRef = z.object({
  kind: SourceKind, title: text, ref: text, updatedAt: text.optional(), snippet: text.optional(),
});

export const TimelineEvent = z.object({
  id: text, ts: text, kind: EventKind, project: text.nullable(), actor: Actor, text,
  entities: z.array(Entity), source: SourceRef, sessionId: text.optional(),
});

export const AnswerHow = z.object({
  entities: z.array(Entity), sources: z.array(SourceKind), events: z.array(text),
  dropped: num, model: text.nullable(), checkedBy: text.optional(),
});

export const Sentence = z.object({ text, refs: z.array(text) });

export const AnswerCard = z.object({
  id: text, sessionId: text, eventId: text.optional(), question: text.optional(),
  kind: z.enum(["question", "claim", "ask"]).optional(), topic: text, answer: text,
  sentences: z.array(Sentence).default([]), sources: z.array(SourceRef), confidence: Confidence,
  status: z.enum(["fetching", "ready", "failed"]), createdAt: text, memory: text.optional(),
  how: AnswerHow.optional(),
});

/** Something someone said they would do; the `promises` command lists them. */
export const Task = z.object({
  id: text, sessionId: text, text, atMs: num, status: TaskStatus,
  dueAt: text.optional(), project: text.optional(),
});

export const ActionDraft = z.object({
  id: text, promiseId: text.optional(), kind: DraftKind, tier: DraftTier, title: text,
  preview: text, payload: z.record(z.string(), z.unknown()), evidence: z.array(text).default([]),
  unsure: text.optional(), status: z.enum(["draft", "approved", "sent", "failed", "dismissed"]),
});

/** What reading a folder found: `add_project` and `refresh_source` answer it. */
export const SourceStats = z.object({ project: text, files: num, commits: num, notes: num });

/** Whether someone is signed in, and as whom: `auth_status` answers it. */
export const AuthStatus = z.object({ signedIn: z.boolean(), email: text.nullable() });
/** The signed-in account, as `account` answers it. */
export const Account = z.object({ email: text, userId: text.optional() });

/** A folder the user added, as `sources_list` lists it; `parent` is the innermost added folder holding it. */
export const SourceItem = z.object({ id: text, title: text, detail: text, status: text, parent: text.nullable() });
/** An added folder's path and project name: `source_projects` lists them. */
export const SourceProject = z.object({ path: text, name: text });
/** One folder being read, as `index_jobs` (and the `index` event) list them. */
export const ImportJob = z.object({
  path: text, stage: text, project: text, done: num, total: num, files: num, commits: num, notes: num,
  error: text.nullable(),
});
/** What the store holds: `stats` answers it. */
export const StoreStats = z.object({ events: num, promises: num, sources: num });
/** The commit identities found on this computer: `identity_summary` answers them. */
export const Identity = z.object({ emails: z.array(text), logins: z.array(text) });

/** A kept call as `calls_list` (and the panel snapshot's `recent`) lists it; `told` is when the others were told. */
export const CallListItem = z.object({ id: text, title: text, when: text, open: num, told: text.nullable() });
/** What the panel's home shows of the store: `panel_snapshot` answers it. */
export const PanelSnapshot = z.object({
  brief: z.null(), recent: listOf(CallListItem), morning: z.array(text), owed: z.array(text),
});
/** One line of a kept call's transcript. */
export const CallSegment = z.object({
  id: text, speaker: text, name: text.nullable(), text, startMs: num, endMs: num,
});
/** A kept call, as `call_detail` answers it; a malformed line, moment or task is left out. */
export const CallDetail = z.object({
  id: text, title: text, startedAt: text, endedAt: text.nullable(), segments: listOf(CallSegment),
  moments: listOf(z.object({ kind: text, text })),
  tasks: listOf(z.object({ id: text, text, status: text, atMs: num })),
  hasRecording: z.boolean(), project: text.nullable(), cleaned: z.boolean(), toldAt: text.nullable(),
});
/**
 * A call's stored summary, as `call_summary_get` answers it: the lines a page stored with
 * `call_summary_put`, as it stored them (an older page may have stored another form).
 */
export const SummaryLines = z.array(z.unknown());
/** The pieces `call_audio` cut a call's recording into, in order. */
export const AudioPieces = z.array(z.object({ path: text, startMs: num }));
/** One line of the service's transcript of a piece: seconds from the piece's start, a voice label. */
export const PieceLine = z.object({ start: num, speaker: text, text });
/** The service's transcript of one piece, as `transcribe_piece` relays it; a reply without its lines is malformed. */
export const PieceTranscript = z.object({ lines: z.array(PieceLine) });

/** The screen, window or application a call watches: `capture_source` and `capture_choose` answer it. */
export const CaptureSource = z.object({ kind: text, label: text });
/** The running call's audio: chunks from me and from them, then their levels (`capture_counts`). */
export const CaptureCounts = z.tuple([num, num, num, num]);
export const Permission = z.enum(["granted", "denied", "not_asked"]);
/**
 * The two call permissions, as `capture_permissions` and `capture_ask` answer them; each
 * sentence is there only while it applies (what is missing, why the other side is unheard).
 */
export const PermissionSnapshot = z.object({
  microphone: Permission, screen: Permission, needs_relaunch: z.boolean(),
  microphone_why: text.optional(), screen_why: text.optional(), system_audio_why: text.optional(),
});

/** Where a hit of the user's files lies. */
export const LocalSource = z.object({ kind: z.literal("local"), ref: text, title: text });
/** A passage of the user's files, as `ask_sources` finds it; `score` is relative to the best hit. */
export const SourceHit = z.object({ id: text, keys: z.array(text), score: num, source: LocalSource, text });
/** A line of the user's files, as `grep_sources` finds it. */
export const GrepHit = z.object({ id: text, line: num, source: LocalSource, text });
/** `grep_sources`: its hits, or, when a search was cut short, its hits and the sentence that says so. */
export const GrepAnswer = z.union([listOf(GrepHit), z.object({ hits: listOf(GrepHit), partial: text })]);
/** Numbered lines of a file, as `read_source` answers them: `lines` is "first-last". */
export const SourceLines = z.object({ id: text, lines: text, source: LocalSource, text, total_lines: num });
/** A message of a coding-agent session, as `search_sessions` finds it; `ref` is its transcript file. */
export const SessionHit = z.object({
  at: text, id: text, project: text.nullable(), ref: text, role: text,
  source: z.object({ kind: z.literal("agent"), title: text }), text,
});
/** A timeline row, as `timeline_query` finds it; the text is cut short. */
export const TimelineHit = z.object({
  actor: text, at: text, id: text, kind: text, project: text.nullable(),
  source: z.object({ kind: text, ref: text, title: text }), text,
});

/** The quick-ask shortcut in use and whether it works: `field.shortcut` and the `field-shortcut` event. */
export const ShortcutState = z.object({ accelerator: text, working: z.boolean(), why: text });
/** What `updater.check` found: nothing newer (null), an update, or that this build never checks. */
export const UpdateCheck = z.union([
  z.object({ checks: z.literal(false), reason: text }),
  z.object({ version: text, notes: text.nullish() }),
  z.null(),
]);
/** The folder picked in `dialog.openFolder`, or null when none was. */
export const PickedFolder = text.nullable();

export const ScreenFrame = z.object({
  sessionId: text, atMs: num, hash: text, width: num, height: num, jpegBase64: text,
});

export const ScreenReading = z.object({
  sessionId: text, atMs: num, viewId: text.nullable(), confidence: Confidence,
  summary: text.default(""), blockers: z.array(text), deltas: z.array(text),
  suggestions: z.array(text).default([]), speaking: text.nullable().default(null),
  participants: z.array(text).default([]),
});

export type Speaker = z.infer<typeof Speaker>;
export type Actor = z.infer<typeof Actor>;
export type EventKind = z.infer<typeof EventKind>;
export type SourceKind = z.infer<typeof SourceKind>;
export type EntityKind = z.infer<typeof EntityKind>;
export type Confidence = z.infer<typeof Confidence>;
export type Entity = z.infer<typeof Entity>;
export type Segment = z.infer<typeof Segment>;
export type Moment = z.infer<typeof Moment>;
export type SourceRef = z.infer<typeof SourceRef>;
export type TimelineEvent = z.infer<typeof TimelineEvent>;
export type AnswerHow = z.infer<typeof AnswerHow>;
export type Sentence = z.infer<typeof Sentence>;
export type AnswerCard = z.infer<typeof AnswerCard>;
export type Task = z.infer<typeof Task>;
export type ActionDraft = z.infer<typeof ActionDraft>;
export type SourceStats = z.infer<typeof SourceStats>;
export type AuthStatus = z.infer<typeof AuthStatus>;
export type ScreenFrame = z.infer<typeof ScreenFrame>;
export type ScreenReading = z.infer<typeof ScreenReading>;
export type SourceItem = z.infer<typeof SourceItem>;
export type SourceProject = z.infer<typeof SourceProject>;
export type ImportJob = z.infer<typeof ImportJob>;
export type StoreStats = z.infer<typeof StoreStats>;
export type Identity = z.infer<typeof Identity>;
export type CallListItem = z.infer<typeof CallListItem>;
export type CallSegment = z.infer<typeof CallSegment>;
export type CallDetail = z.infer<typeof CallDetail>;
export type PieceLine = z.infer<typeof PieceLine>;
export type CaptureSource = z.infer<typeof CaptureSource>;
export type Permission = z.infer<typeof Permission>;
export type PermissionSnapshot = z.infer<typeof PermissionSnapshot>;
export type ShortcutState = z.infer<typeof ShortcutState>;
export type UpdateCheck = z.infer<typeof UpdateCheck>;

/** The element when it has the shape, else nothing. */
export function parseOne<T>(shape: z.ZodType<T>, value: unknown): T | undefined {
  const r = shape.safeParse(value);
  return r.success ? r.data : undefined;
}

/** The valid elements of a list answer, in order; anything but a list gives an empty list. */
export function parseList<T>(shape: z.ZodType<T>, value: unknown): T[] {
  if (!Array.isArray(value)) return [];
  const out: T[] = [];
  for (const v of value) {
    const r = shape.safeParse(v);
    if (r.success) out.push(r.data);
  }
  return out;
}

/** A list answer as its valid elements, in order (parseList as a shape); anything but a list is refused. */
export function listOf<T extends z.ZodType>(shape: T) {
  return z.array(z.unknown()).transform((values) => parseList(shape, values) as z.output<T>[]);
}

