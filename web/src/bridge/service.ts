// The service's page-facing endpoints. Every request but /health carries the JSON
// content type and the bearer token; every reply is checked where it enters.
import { z } from "zod";
import { refusalText, serviceHeaders, serviceUrl } from "./bridge";
import { T } from "./texts";

/** A fetch that is cut after `ms` or when `outer` fires; fails with the cut's reason, or, when the request
 *  never reached the service (the engine's bare "Load failed" / "Failed to fetch"), with `serviceUnreachable`. */
export async function fetchWithin(
  f: typeof fetch,
  url: string,
  init: RequestInit,
  ms: number,
  outer?: AbortSignal,
): Promise<Response> {
  const cut = new AbortController();
  const timer = setTimeout(() => cut.abort(new Error(`the service did not reply within ${ms / 1000} seconds`)), ms);
  const onOuter = () => cut.abort(outer?.reason ?? new Error("cancelled"));
  if (outer?.aborted) onOuter();
  outer?.addEventListener("abort", onOuter);
  try {
    return await f(url, { ...init, signal: cut.signal });
  } catch (e) {
    if (cut.signal.aborted && cut.signal.reason instanceof Error) throw cut.signal.reason;
    // fetch rejects with a TypeError only when no answer came at all
    throw e instanceof TypeError ? new Error(T.serviceUnreachable) : e;
  } finally {
    clearTimeout(timer);
    outer?.removeEventListener("abort", onOuter);
  }
}

/** A failed service call: `refusal` is the text to show as it is (signed out), when there is one. */
export class ServiceError extends Error {
  constructor(message: string, readonly status?: number, readonly refusal?: string) {
    super(message);
    this.name = "ServiceError";
  }
}

const defaultFetch: typeof fetch = (...a) => fetch(...a);

/** A refused request's sentence, by its status: "<endpoint> answered <status>" unless an endpoint says otherwise. */
type Refused = (status: number) => string;

const ServiceMessage = z.looseObject({ message: z.string() });

/** The service's own sentence in a refusal's body ({"message": ...}), when it gave one. */
async function serviceSentence(res: Response): Promise<string | undefined> {
  const parsed = ServiceMessage.safeParse(await res.json().catch(() => undefined));
  return parsed.success && parsed.data.message.trim() !== "" ? parsed.data.message : undefined;
}

async function post<T>(
  path: string,
  body: unknown,
  ms: number,
  shape: z.ZodType<T>,
  f = defaultFetch,
  refused: Refused = (status) => `${path.slice(1)} answered ${status}`,
): Promise<T> {
  const res = await fetchWithin(
    f,
    (await serviceUrl()) + path,
    { method: "POST", headers: await serviceHeaders(), body: JSON.stringify(body) },
    ms,
  );
  const refusal = refusalText(res);
  if (!res.ok) throw new ServiceError(refusal ?? (await serviceSentence(res)) ?? refused(res.status), res.status, refusal);
  const parsed = shape.safeParse(await res.json().catch(() => undefined));
  if (!parsed.success) throw new ServiceError(T.serviceNotUnderstood, res.status);
  return parsed.data;
}

export const Health = z.looseObject({ transcriptionConfigured: z.boolean().default(false) });
export const VoiceTicket = z.looseObject({ ticket: z.string() });
export const CallSummary = z.looseObject({
  summary: z.string().default(""),
  title: z.string().optional(),
  decisions: z.array(z.string()).default([]),
  openQuestions: z.array(z.string()).default([]),
  actionItems: z.array(z.object({ text: z.string(), owner: z.string().nullable().optional() })).default([]),
});
export const PromiseCheck = z.looseObject({ promise: z.boolean(), task: z.string().default("") });
export type CallSummary = z.infer<typeof CallSummary>;

export type SummaryLine = { speaker: string; name?: string; text: string; startMs: number };

/** GET /health without headers (2.5 s): whether the service can transcribe. */
export async function health(f = defaultFetch): Promise<z.infer<typeof Health>> {
  const res = await fetchWithin(f, (await serviceUrl()) + "/health", { method: "GET" }, 2500);
  if (!res.ok) throw new ServiceError(`health answered ${res.status}`, res.status);
  const parsed = Health.safeParse(await res.json().catch(() => undefined));
  if (!parsed.success) throw new ServiceError("health answered something unexpected", res.status);
  return parsed.data;
}

/**
 * POST /voice/ticket (10 s): a one-time ticket for the voice websocket. Fails with the
 * signed-out text on 401, the service's own sentence or else "voice <status>" on any other
 * refusal, or the request's own failure.
 */
export function voiceTicket(f = defaultFetch): Promise<string> {
  return post("/voice/ticket", {}, 10_000, VoiceTicket, f, (status) => "voice " + status).then((r) => r.ticket);
}

/** POST /call-summary (60 s): the summary of a call's transcript. */
export function callSummary(title: string, transcript: SummaryLine[], f = defaultFetch): Promise<CallSummary> {
  return post("/call-summary", { title, transcript }, 60_000, CallSummary, f);
}

/** POST /promise-check (10 s): whether the last line is a promise, and the task it makes. */
export function promiseCheck(context: string, f = defaultFetch): Promise<z.infer<typeof PromiseCheck>> {
  return post("/promise-check", { context }, 10_000, PromiseCheck, f);
}

/** The voice websocket's address: the base URL with "http" made "ws", then /voice?ticket=… */
export async function voiceSocketUrl(ticket: string): Promise<string> {
  return (await serviceUrl()).replace(/^http/, "ws") + "/voice?ticket=" + encodeURIComponent(ticket);
}
