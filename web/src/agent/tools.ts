// The tools the answering model may call: each runs the application's commands from the
// page and hands the model a small result; what it hands out is registered as evidence.
import { callCommand, serviceHeaders } from "../bridge/bridge";
import { fetchWithin } from "../bridge/service";
import { parseOne, SourceRef, type CallSegment } from "../bridge/shapes";
import { store } from "../bridge/store";
import { fillText, T } from "../bridge/texts";
import type { ToolCall } from "./wire";

/** One item handed to the model: it can be cited by its id. */
export type Evidence = { id: string; source?: SourceRef; text?: string; [key: string]: unknown };
/** Evidence by id, in registration order (an id registered again keeps its place). */
export type Registry = Map<string, Evidence>;

/** What a run gives its tools: the service's base URL, the date text and the fetch to use. */
export type ToolContext = { base: string; todayText: string; fetch: typeof fetch };

const PRIVATE_KINDS = new Set(["person", "account", "project", "ticket"]);
export const WEB_TIMEOUT_MS = 20_000;

type Args = Record<string, unknown>;

/** A text argument: a non-blank text, trimmed; otherwise missing. */
export function textArg(args: Args, key: string): string | undefined {
  const v = args[key];
  return typeof v === "string" && v.trim() !== "" ? v.trim() : undefined;
}

function numArg(args: Args, key: string): number | null {
  const v = args[key];
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

/** A date argument: yyyy-mm-dd becomes local midnight as ISO-8601 UTC; other texts pass unchanged. */
export function dateArg(args: Args, key: string): string | null {
  const v = textArg(args, key);
  if (v === undefined) return null;
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(v);
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).toISOString() : v;
}

function record(o: unknown): Record<string, unknown> {
  return typeof o === "object" && o !== null && !Array.isArray(o) ? (o as Record<string, unknown>) : {};
}

function register(reg: Registry, item: Evidence): void {
  reg.set(item.id, item);
}

/** A hit as the search commands answer it: an id, its text and where it lies. */
type Hit = { id: string; text: string; source: { kind: string; title: string; ref?: string }; ref?: string };

/** A hit's source as evidence (its kind one the answer card knows); session hits carry their ref beside the source. */
function sourceOf(hit: Hit): SourceRef | undefined {
  return parseOne(SourceRef, { ...hit.source, ref: hit.source.ref ?? hit.ref ?? hit.id });
}

function registerHits(reg: Registry, hits: Hit[]): void {
  for (const h of hits) register(reg, { ...h, source: sourceOf(h) });
}

async function searchTool(args: Args, reg: Registry) {
  const hits = await callCommand("ask_sources", { query: textArg(args, "query") ?? "", k: 8, project: textArg(args, "project") ?? null });
  if (!hits) return { error: "search failed" };
  registerHits(reg, hits);
  return { results: hits.map((h) => ({ id: h.id, file: h.source.ref, text: h.text })) };
}

/** grep_sources answers its hits, or {hits, partial} when its search was cut short: the model is told so. */
async function grepTool(args: Args, reg: Registry) {
  const answer = await callCommand("grep_sources", { pattern: textArg(args, "text") ?? "", project: textArg(args, "project") ?? null });
  if (!answer) return { error: "grep failed" };
  const hits = Array.isArray(answer) ? answer : answer.hits;
  registerHits(reg, hits);
  const results = hits.map((h) => ({ id: h.id, file: h.source.ref, line: h.line, text: h.text }));
  return Array.isArray(answer) ? { results } : { results, partial: answer.partial };
}

async function sessionsTool(args: Args, reg: Registry) {
  const hits = await callCommand("search_sessions", { query: textArg(args, "query") ?? "", project: textArg(args, "project") ?? null, k: 8 });
  if (!hits) return { error: "session search failed" };
  registerHits(reg, hits);
  return { results: hits.map((h) => ({ id: h.id, at: h.at, project: h.project, by: h.role, text: h.text })) };
}

async function readFileTool(args: Args, reg: Registry) {
  const answer = await callCommand("read_source", { path: textArg(args, "path") ?? "", start: numArg(args, "start"), end: numArg(args, "end") });
  if (!answer) return { error: "That file could not be read. Use a path a search or grep returned." };
  register(reg, { ...answer, source: sourceOf(answer) });
  return { id: answer.id, file: answer.source.ref, lines: answer.lines, total_lines: answer.total_lines, text: answer.text };
}

async function timelineTool(args: Args, reg: Registry) {
  const kinds = Array.isArray(args.kinds) ? args.kinds.filter((k): k is string => typeof k === "string") : null;
  const items = await callCommand("timeline_query", {
      project: textArg(args, "project") ?? null,
      since: dateArg(args, "since"),
      until: dateArg(args, "until"),
      kinds,
      text: textArg(args, "text") ?? null,
      limit: numArg(args, "limit"),
  });
  if (!items) return { error: "timeline failed" };
  registerHits(reg, items);
  return { results: items.map((i) => ({ id: i.id, at: i.at, kind: i.kind, project: i.project, by: i.actor, text: i.text })) };
}

function spoken(s: CallSegment): string {
  return (s.speaker === "me" ? "Me" : s.name || "Them") + ": " + s.text;
}

async function tasksTool(args: Args, reg: Registry) {
  await store.refreshPromises();
  const status = textArg(args, "status") ?? "open";
  const project = textArg(args, "project")?.toLowerCase();
  const kept = store
    .get()
    .promises.filter((p) => (status === "all" ? true : status === "done" ? p.status === "done" : p.status === "open"))
    .filter((p) => project === undefined || p.project?.toLowerCase() === project)
    .slice(0, 60);
  const calls = (await callCommand("calls_list")) ?? [];
  const byId = new Map(calls.map((c) => [c.id, c]));
  const wanted = [...new Set(kept.map((p) => p.sessionId).filter((id) => byId.has(id)))].slice(0, 5);
  const segments = new Map<string, CallSegment[]>();
  for (const id of wanted) segments.set(id, (await callCommand("call_detail", { id }))?.segments ?? []);
  const results = kept.map((p) => {
    const call = byId.get(p.sessionId);
    const before = segments.get(p.sessionId)?.filter((s) => s.startMs <= p.atMs).slice(-2) ?? [];
    const item: Record<string, unknown> = { id: p.id, text: p.text, status: p.status, due: p.dueAt, project: p.project };
    if (call) Object.assign(item, { fromCall: call.title, callDate: call.when, callId: call.id });
    if (before.length) item.saidBefore = before.map(spoken).join(" / ");
    for (const k of Object.keys(item)) if (item[k] === undefined || item[k] === null) delete item[k];
    register(reg, { id: p.id, text: p.text, source: { kind: "timeline", title: T.agentTaskSource, ref: p.id } });
    return item;
  });
  return { results };
}

async function callsTool(reg: Registry) {
  const answer = await callCommand("calls_list");
  if (!answer) return { error: "calls failed" };
  const first = answer.slice(0, 20);
  for (const c of first) register(reg, { id: c.id, text: c.title, source: { kind: "call", title: c.title, ref: c.id } });
  return { results: first };
}

async function callTool(args: Args, reg: Registry) {
  const id = textArg(args, "id") ?? "";
  const detail = await callCommand("call_detail", { id });
  if (!detail) return { error: "No saved call with that id." };
  // the stored summary is what a page stored: an older page may have stored another form
  const summary = record((await callCommand("call_summary_get", { id }))?.[0]);
  const title = detail.title;
  const source: SourceRef = { kind: "call", title, ref: id };
  register(reg, { id, text: typeof summary.text === "string" ? summary.text : title, source });
  const tasks = detail.tasks;
  for (const t of tasks) register(reg, { id: t.id, text: t.text, source });
  const moments = detail.moments;
  const result: Record<string, unknown> = {
    id,
    title,
    at: detail.startedAt,
    summary: summary.text,
    decisions: summary.decisions,
    openQuestions: summary.openQuestions,
    questionsRaised: moments.filter((m) => m.kind === "question").map((m) => m.text).slice(0, 20),
    tasks,
  };
  const segments = detail.segments;
  const word = textArg(args, "text")?.toLowerCase();
  const chosen =
    args.transcript === true
      ? segments.slice(0, 300)
      : word !== undefined
        ? segments.filter((s) => s.text.toLowerCase().includes(word)).slice(0, 40)
        : [];
  if (chosen.length) {
    for (const s of chosen) register(reg, { id: s.id, text: s.text, source });
    result.transcript = chosen.map((s) => ({ id: s.id, speaker: s.speaker === "me" ? "me" : s.name || "them", text: s.text }));
  }
  return result;
}

/**
 * The privacy check of a web search. It fails closed: when the names in the query cannot
 * be checked, nothing is sent. Gives the refusal, or nothing when the query may go out.
 */
export async function webRefusal(query: string): Promise<string | undefined> {
  const found = await callCommand("scan", { text: query });
  if (!found) return T.webCheckFailed;
  const names = found.filter((e) => PRIVATE_KINDS.has(e.kind)).map((e) => e.text);
  if (names.length === 0) return undefined;
  return fillText(T.webPrivate, { names: names.slice(0, 3).join(", ") });
}

async function webTool(args: Args, reg: Registry, ctx: ToolContext) {
  const query = textArg(args, "query") ?? "";
  const refusal = await webRefusal(query);
  if (refusal) return { error: refusal };
  let res: Response;
  try {
    const init = { method: "POST", headers: await serviceHeaders(), body: JSON.stringify({ query, today: ctx.todayText }) };
    res = await fetchWithin(ctx.fetch, ctx.base + "/web", init, WEB_TIMEOUT_MS);
    if (!res.ok) return { error: "web search failed" };
  } catch {
    return { error: "web search failed" }; // a failed request or the 20-second cut
  }
  // a reply that is not JSON fails the tool: the run hands the failure's text to the model
  const body = record(await res.json());
  const results = (Array.isArray(body.results) ? body.results : []).map(record).filter((r) => typeof r.id === "string");
  for (const r of results)
    register(reg, {
      id: r.id as string,
      text: String(r.text ?? ""),
      source: { kind: "web", title: String(r.title ?? ""), ref: String(r.url ?? "") },
    });
  return { results: results.map((r) => ({ id: r.id, site: r.title, text: r.text })) };
}

/** Runs one tool call; its result goes back to the model. May fail (the caller sends the failure's text). */
export async function runTool(call: Pick<ToolCall, "name" | "args">, reg: Registry, ctx: ToolContext): Promise<unknown> {
  const args = call.args ?? {};
  switch (call.name) {
    case "search": return searchTool(args, reg);
    case "grep": return grepTool(args, reg);
    case "sessions": return sessionsTool(args, reg);
    case "read_file": return readFileTool(args, reg);
    case "timeline": return timelineTool(args, reg);
    case "tasks": return tasksTool(args, reg);
    case "calls": return callsTool(reg);
    case "call": return callTool(args, reg);
    case "web": return webTool(args, reg, ctx);
    case "answer":
      return { error: "The answer needs a topic and sentences, each with refs copied from tool results. Call answer again." };
    default:
      return { error: "No tool called " + call.name };
  }
}

/** The progress text of a tool call. */
export function toolStep(call: Pick<ToolCall, "name" | "args">): string {
  const args = call.args ?? {};
  const project = textArg(args, "project");
  const inPart = project !== undefined ? " " + fillText(T.agentIn, { project }) : "";
  const what = (key: string) => {
    const v = args[key];
    return v === undefined || v === null ? "" : String(v);
  };
  switch (call.name) {
    case "search": return fillText(T.agentSearching, { what: what("query") }) + inPart;
    case "grep": return fillText(T.agentFinding, { what: what("text") }) + inPart;
    case "sessions": return fillText(T.agentSessions, { what: what("query") }) + inPart;
    case "read_file": return fillText(T.agentReading, { what: what("path").split("/").pop() ?? "" });
    case "timeline": return T.agentTimeline + inPart;
    case "tasks": return T.agentTasks + inPart;
    case "web": return fillText(T.agentWeb, { what: what("query") });
    default: return T.agentCalls;
  }
}
