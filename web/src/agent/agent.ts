// The answering agent: a loop of turns against the service's /agent endpoint, with the
// user's data reached only through tools the page runs itself. Only sentences that cite
// evidence the page actually handed out reach the answer card.
import { callCommand, refusalText, serviceHeaders, serviceUrl } from "../bridge/bridge";
import { fetchWithin } from "../bridge/service";
import type { AnswerCard, Sentence, SourceProject, SourceRef } from "../bridge/shapes";
import { TalkMemory, localDate, type Talk } from "../bridge/talk";
import { T } from "../bridge/texts";
import { runTool, toolStep, type Evidence, type Registry, type ToolContext } from "./tools";
import { readTurnReply, type Content, type ModelAnswer } from "./wire";

export { runTool, toolStep, type Evidence, type Registry };

/** How long one turn may take. */
export const TURN_TIMEOUT_MS = 45_000;

/** A refusal of the service (signed out) whose message the caller shows as it is. */
export class AgentRefusal extends Error {
  constructor(message: string) {
    super(message);
    this.name = "AgentRefusal";
  }
}

export type AskOptions = {
  turns?: number;
  focus?: string;
  onStep?: (text: string) => void;
  signal?: AbortSignal;
  /** The fetch to reach the service with (the page's own by default). */
  fetch?: typeof fetch;
};

export type AgentContext = {
  today: string;
  timezone: string;
  projects: SourceProject[];
  focus?: string;
  earlier: Talk[];
};

/** The date in British English, e.g. "Thursday 17 December 2026". */
export function britishDate(d: Date = new Date()): string {
  return d.toLocaleDateString("en-GB", { weekday: "long", day: "numeric", month: "long", year: "numeric" });
}

/** The context sent with every turn of a run. */
export async function agentContext(focus?: string): Promise<AgentContext> {
  const now = new Date();
  const ctx: AgentContext = {
    today: `${britishDate(now)} (${localDate(now)})`,
    timezone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    projects: (await callCommand("source_projects")) ?? [],
    earlier: TalkMemory.get(),
  };
  if (focus) ctx.focus = focus;
  return ctx;
}

/** The sentences that cite at least one ref, every ref a known id. */
export function keepGrounded(sentences: Sentence[], known: Set<string>): Sentence[] {
  return sentences.filter((s) => s.refs.length > 0 && s.refs.every((r) => known.has(r)));
}

const stem = (id: string) => id.replace(/:\d+$/, "");

/** The answer card of a model's answer, keeping only what the evidence backs. */
export function buildAnswer(question: string, answer: ModelAnswer, reg: Registry, model: string): AnswerCard {
  const known = new Set(reg.keys());
  const byStem = new Map<string, string>();
  for (const id of reg.keys()) if (id.startsWith("local:")) byStem.set(stem(id), id); // the latest registered wins
  const resolve = (ref: string) => (known.has(ref) ? ref : ref.startsWith("local:") ? byStem.get(stem(ref)) : undefined);
  const resolved = answer.sentences.map((s) => ({
    text: s.text,
    refs: [...new Set(s.refs.map(resolve).filter((r): r is string => r !== undefined))],
  }));
  const kept = keepGrounded(resolved, known);
  const dropped = answer.sentences.length - kept.length;
  const cited = [...new Set(kept.flatMap((s) => s.refs))];
  const sources: SourceRef[] = [];
  for (const id of cited) {
    const src = (reg.get(id) as Evidence).source;
    if (src && !sources.some((s) => s.ref === src.ref)) sources.push(src);
  }
  return {
    id: "a-" + Date.now(),
    sessionId: "",
    status: "ready",
    createdAt: new Date().toISOString(),
    question,
    topic: answer.topic !== "" ? answer.topic : question.slice(0, 40),
    sentences: kept,
    answer: kept[0]?.text ?? T.nothingAnswers,
    sources,
    confidence: kept.length > 0 && answer.sure && dropped === 0 ? "likely" : "unsure",
    how: {
      entities: [],
      sources: [...new Set(sources.map((s) => s.kind))],
      events: cited,
      dropped,
      model: model || null,
    },
  };
}

/** A random UUID text; pages served from a scheme the web view does not count as secure lack randomUUID. */
export function runId(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

async function readJson(res: Response): Promise<unknown> {
  try {
    return JSON.parse(await res.text());
  } catch {
    return undefined; // a body that is not JSON counts as none
  }
}

/** Answers a question about the user's own work: an AnswerCard, or a failure (AgentRefusal or a sentence). */
export async function askAgent(question: string, opts: AskOptions = {}): Promise<AnswerCard> {
  const turns = opts.turns ?? 6;
  const f = opts.fetch ?? ((...a: Parameters<typeof fetch>) => fetch(...a));
  const context = await agentContext(opts.focus);
  const contents: Content[] = [{ role: "user", parts: [{ text: question }] }];
  const reg: Registry = new Map();
  const base = await serviceUrl();
  const run = runId();
  const tools: ToolContext = { base, todayText: britishDate(), fetch: f };
  let model = "";

  for (let t = 0; t < turns; t++) {
    const res = await fetchWithin(
      f,
      base + "/agent",
      {
        method: "POST",
        headers: { ...(await serviceHeaders()), "x-korvel-run": run },
        body: JSON.stringify({ contents, context, final: t === turns - 1 }),
      },
      TURN_TIMEOUT_MS,
      opts.signal,
    );
    const refusal = refusalText(res);
    if (refusal) throw new AgentRefusal(refusal);
    const reply = readTurnReply(await readJson(res));
    if (!res.ok || !reply.content) throw new Error(reply.error ?? "answer service " + res.status);
    if (reply.model !== undefined) model = reply.model;
    if (!Array.isArray(reply.content.parts) || reply.content.parts.length === 0) continue;
    contents.push(reply.content);
    if (reply.answer) return buildAnswer(question, reply.answer, reg, model);
    if (reply.calls.length === 0) continue;
    for (const call of reply.calls) opts.onStep?.(toolStep(call));
    const results = await Promise.all(
      reply.calls.map((call) =>
        runTool(call, reg, tools).catch((e: unknown) => ({ error: e instanceof Error ? e.message : String(e) })),
      ),
    );
    contents.push({
      role: "user",
      parts: reply.calls.map((call, i) => ({
        functionResponse: { ...(call.id !== undefined ? { id: call.id } : {}), name: call.name, response: results[i] },
      })),
    });
  }
  throw new Error("the model did not answer");
}
