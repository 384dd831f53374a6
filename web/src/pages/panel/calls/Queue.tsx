// The live call's queue: the action drafts of the service, each waiting for the user's tap.
import { useEffect, useRef, useState } from "react";
import type { ActionDraft } from "../../../bridge";
import { EvidenceRow, Rise, Sheet, reducedMotion } from "../../../ui";
import type { LiveCallController } from "./controller";

/** How long a decided draft's card takes to leave. */
const LEAVE_MS = 260;

/** The label over a draft: a second look for a draft that commits, else what it would do. */
export function draftLabel(d: ActionDraft): string {
  if (d.tier === "commit") return "second look";
  return { email: "email", ticket: "task", calendar: "invite", crm_note: "crm" }[d.kind];
}

/** The field changes of a crm draft, one line each; nothing when its payload has another shape. */
function fieldLines(d: ActionDraft): string[] | undefined {
  const f = (d.payload as { fields?: unknown }).fields;
  if (!Array.isArray(f)) return undefined;
  const out: string[] = [];
  for (const x of f as Record<string, unknown>[]) {
    if (!x || typeof x.field !== "string" || typeof x.value !== "string") return undefined;
    let line = x.field + ": " + x.value;
    if (typeof x.was === "string") line += " (was: " + x.was + ")";
    if (typeof x.quote === "string") line += " " + (typeof x.at === "string" ? x.at + " " : "") + x.quote;
    out.push(line);
  }
  return out;
}

/** Drafts that stopped waiting stay a moment, leaving, before they go. */
function useLeaving(waiting: ActionDraft[]): ActionDraft[] {
  const [leaving, setLeaving] = useState<ActionDraft[]>([]);
  const previous = useRef(waiting);
  useEffect(() => {
    const ids = new Set(waiting.map((d) => d.id));
    const gone = previous.current.filter((d) => !ids.has(d.id));
    previous.current = waiting;
    if (gone.length === 0 || reducedMotion()) return;
    setLeaving((l) => [...l, ...gone]);
    const t = window.setTimeout(() => setLeaving((l) => l.filter((x) => !gone.includes(x))), LEAVE_MS);
    return () => window.clearTimeout(t);
  }, [waiting]);
  return leaving.filter((l) => !waiting.some((d) => d.id === l.id));
}

export function Queue({ call, toast }: { call: LiveCallController; toast: (t: string, undo?: () => void) => void }) {
  const [sheet, setSheet] = useState<ActionDraft | null>(null);
  const { drafts, promises } = call.state;
  const done = drafts.filter((d) => d.tier === "inform" && (d.status === "approved" || d.status === "sent"));
  // a draft whose send failed stays in the queue with that said, so it is not lost without a word
  const waiting = drafts.filter((d) => d.status === "draft" || d.status === "failed");
  const leaving = useLeaving(waiting);
  const open = drafts.filter((d) => d.status === "draft").length;
  const approve = (d: ActionDraft) => { call.decide(d.id, "approve"); toast(d.title); };
  const evidence = (d: ActionDraft) => {
    const promise = d.promiseId ? promises.find((p) => p.id === d.promiseId) : undefined;
    return promise ? ["from your promise: " + promise.text, ...d.evidence] : d.evidence;
  };
  const card = (d: ActionDraft, gone: boolean) => {
    const lines = d.kind === "crm_note" ? fieldLines(d) : undefined;
    return (
      <Rise key={d.id} className={"draft" + (gone ? " leaving" : "")}>
        <span className={"draft-kind" + (d.tier === "commit" ? " commit" : "")}>{draftLabel(d)}</span>
        <b className="draft-title" dir="auto">{d.title}</b>
        {lines ? <ul className="draft-fields">{lines.map((l, i) => <li key={i} dir="auto">{l}</li>)}</ul> : <p className="muted" dir="auto">{d.preview}</p>}
        <EvidenceRow items={evidence(d)} unsure={d.unsure} />
        {d.status === "failed" && <p className="alert">Could not send this one.</p>}
        {!gone && (
          <div className="row-end">
            <button type="button" className="btn" onClick={() => { call.decide(d.id, "dismiss"); toast("Dismissed", () => call.undo(d.id)); }}>Dismiss</button>
            <button type="button" className="btn primary" onClick={() => (d.tier === "commit" ? setSheet(d) : approve(d))}>
              {d.kind === "crm_note" ? "Apply" : "Approve"}
            </button>
          </div>
        )}
      </Rise>
    );
  };
  return (
    <div className="queue">
      {done.length > 0 && <h2 className="section-title">Done for you · inform only</h2>}
      {done.map((d) => (
        <div key={d.id} className="draft done">
          <span>✓</span><b dir="auto">{d.title}</b><span className="muted" dir="auto">{d.preview}</span>
          <button type="button" className="link" onClick={() => { call.decide(d.id, "dismiss"); toast("Undone"); }}>Undo</button>
        </div>
      ))}
      <h2 className="section-title">Waiting for you</h2>
      <p className="muted queue-line">{open > 0 ? open + " waiting · nothing sends or writes without your tap" : "All done. Nothing waiting on you."}</p>
      {waiting.map((d) => card(d, false))}
      {leaving.map((d) => card(d, true))}
      {sheet && (
        <Sheet
          title={sheet.title} why="This one names a date or a price. Read it in full before it goes." body={sheet.preview}
          evidence={evidence(sheet)} unsure={sheet.unsure} onBack={() => setSheet(null)}
          onApprove={() => { approve(sheet); setSheet(null); }}
        />
      )}
    </div>
  );
}
