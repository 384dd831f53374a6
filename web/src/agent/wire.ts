// What the answering service sends back in one turn, as the page reads it.
import { z } from "zod";

export const ToolCall = z.object({
  id: z.string().optional(),
  name: z.string(),
  args: z.record(z.string(), z.unknown()).default({}),
});
export type ToolCall = z.infer<typeof ToolCall>;

export const ModelAnswer = z.object({
  topic: z.string().default(""),
  sentences: z.array(z.object({ text: z.string(), refs: z.array(z.string()).default([]) })).default([]),
  sure: z.boolean().default(false),
});
export type ModelAnswer = z.infer<typeof ModelAnswer>;

/** A message of the conversation, kept exactly as the service sent it. */
export type Content = { role?: string; parts?: unknown[]; [key: string]: unknown };

export type TurnReply = {
  content?: Content;
  model?: string;
  answer?: ModelAnswer;
  calls: ToolCall[];
  error?: string;
};

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** Reads a reply body (anything, or nothing when it was not JSON) field by field. */
export function readTurnReply(body: unknown): TurnReply {
  if (!isObject(body)) return { calls: [] };
  const answer = body.answer === undefined ? undefined : ModelAnswer.safeParse(body.answer);
  const calls: ToolCall[] = [];
  if (Array.isArray(body.calls))
    for (const c of body.calls) {
      const r = ToolCall.safeParse(c);
      if (r.success) calls.push(r.data);
    }
  return {
    content: isObject(body.content) ? (body.content as Content) : undefined,
    model: typeof body.model === "string" ? body.model : undefined,
    answer: answer?.success ? answer.data : undefined,
    calls,
    error: typeof body.error === "string" ? body.error : undefined,
  };
}
