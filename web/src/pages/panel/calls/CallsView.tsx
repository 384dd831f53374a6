import "./calls.css";
import { useEffect, useRef, useState } from "react";
import { z } from "zod";
import {
  callCommand, callSummary, ServiceError, type CallDetail as Detail, type CallListItem as ListItem, type CallSummary as ServiceSummary,
} from "../../../bridge";
import { DELETED_HOLD_MS, DeleteButton, formatClock, KindIcon, MatrixOrb } from "../../../ui";
import { BackIcon } from "../shared";
import { ClippedText } from "../blocks/ClippedText";
import { IconTile, SettingsGroup } from "../blocks/SettingsGroup";
import { SegmentedControl } from "../blocks/SegmentedControl";
import { TaskList } from "../blocks/TaskList";
import { cleanUpTranscript, needsCleanup } from "./cleanup";
import { useRowFocus } from "../blocks/rowFocus";

const PhoneIcon = () => (
  <svg viewBox="0 0 24 24" width="15" height="15" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
    <path d="M5 4h4l2 5-2.5 1.5a11 11 0 005 5L15 13l5 2v4a2 2 0 01-2 2A16 16 0 013 6a2 2 0 012-2" />
  </svg>
);

type Item = { text: string; owner: string; added?: boolean };
type Summary = { title: string; summary: string; decisions: string[]; actionItems: Item[]; openQuestions: string[] };

// A stored summary is what some page stored: an older page may have stored another form, so its
// first line is checked here.
const StoredLine = z.looseObject({
  text: z.string(), title: z.string().min(1), actionItems: z.array(z.looseObject({ text: z.string(), owner: z.string().default("unknown"), added: z.boolean().optional() })),
  decisions: z.array(z.string()).default([]), openQuestions: z.array(z.string()).default([]),
});

/** A stored summary, when its first line has a title and a list of action items. */
export function readStoredSummary(v: readonly unknown[] | undefined): Summary | undefined {
  if (!v || v.length === 0) return undefined;
  const r = StoredLine.safeParse(v[0]);
  if (!r.success) return undefined;
  const { text, title, decisions, actionItems, openQuestions } = r.data;
  return { title, summary: text, decisions, actionItems, openQuestions };
}

export function dateText(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return d.toLocaleString([], { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" });
}
const toldLine = (iso: string) => "You told everyone at " + new Date(iso).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });

export type Turn = { id: string; startMs: number; label: string; me: boolean; text: string };

/** Consecutive segments with the same speaker label become one turn. */
export function turns(segments: readonly { id: string; speaker: string; name?: string | null; text: string; startMs: number }[]): Turn[] {
  const out: Turn[] = [];
  for (const s of segments) {
    const label = s.speaker === "me" ? "You" : s.name || "Other side";
    const last = out[out.length - 1];
    if (last && last.label === label) last.text += " " + s.text;
    else out.push({ id: s.id, startMs: s.startMs, label, me: s.speaker === "me", text: s.text });
  }
  return out;
}

const norm = (t: string) => t.toLowerCase().trim();
/** The summary's action items (with positions) that no task of the call already covers; added ones stay. */
export function suggestions(items: readonly Item[], tasks: readonly { text: string }[]): { item: Item; i: number }[] {
  return items
    .map((item, i) => ({ item, i }))
    .filter(({ item }) => item.added || !tasks.some((t) => norm(t.text).includes(norm(item.text)) || norm(item.text).includes(norm(t.text))));
}

function CopyButton({ label, text }: { label: string; text: () => string }) {
  const [copied, setCopied] = useState(false);
  return (
    <button type="button" className="link" aria-label={label} onClick={() => {
      void navigator.clipboard.writeText(text()).then(() => { setCopied(true); setTimeout(() => setCopied(false), 1600); }, () => {});
    }}>{copied ? "Copied" : "Copy"}</button>
  );
}

function header(d: Detail): string[] {
  return [d.title, dateText(d.startedAt), ...(d.toldAt ? [toldLine(d.toldAt)] : []), ""];
}

/**
 * How often a call still ending is read again, 500 ms apart: the application writes the end time
 * only once the speech programs' last lines are stored, which on a busy machine takes up to about
 * 34 s after the stop (the goodbye, then the programs' bounded catch-up).
 */
export const ENDING_REREADS = 72;

function Details({ id }: { id: string }) {
  const [detail, setDetail] = useState<Detail | null | undefined>(undefined);
  const [tab, setTab] = useState<"summary" | "tasks" | "transcript">("summary");
  const [summary, setSummary] = useState<Summary | null>(null);
  const [summaryLoading, setSummaryLoading] = useState(false);
  const [summaryRefusal, setSummaryRefusal] = useState<string | undefined>(undefined);
  const [cleaning, setCleaning] = useState(false);
  const current = useRef(id);
  current.current = id;

  const read = async (): Promise<Detail | null> => (await callCommand("call_detail", { id })) ?? null;

  useEffect(() => {
    setDetail(undefined);
    setSummary(null);
    setTab("summary");
    let gone = false;
    void (async () => {
      let d = await read();
      for (let i = 0; !gone && d && d.endedAt === null && i < ENDING_REREADS; i++) {
        await new Promise((r) => setTimeout(r, 500));
        d = await read();
      }
      if (!gone) setDetail(d);
    })();
    return () => { gone = true; };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  const need = !!detail && needsCleanup({ ...detail, segments: detail.segments });
  useEffect(() => {
    if (!detail || !need) return;
    setCleaning(true);
    void cleanUpTranscript(detail).then(async (ok) => {
      if (ok && current.current === detail.id) {
        const d = await read();
        if (d && current.current === detail.id) setDetail(d);
      }
      setCleaning(false);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [detail?.id, detail?.endedAt, detail?.cleaned]);

  useEffect(() => {
    if (!detail || detail.segments.length === 0 || !detail.endedAt || cleaning || need) return;
    let gone = false;
    const callId = detail.id;
    void (async () => {
      setSummaryLoading(true);
      setSummaryRefusal(undefined);
      try {
        const stored = readStoredSummary(await callCommand("call_summary_get", { id: callId }));
        if (stored) return void (!gone && setSummary(stored));
        let got: ServiceSummary | undefined;
        try {
          got = await callSummary(detail.title, detail.segments.map((s) => ({ speaker: s.speaker, ...(s.name ? { name: s.name } : {}), text: s.text, startMs: s.startMs })));
        } catch (e) {
          // a signed-out user is told why, not only that there is no summary
          if (!gone && e instanceof ServiceError) setSummaryRefusal(e.refusal);
          got = undefined;
        }
        if (gone || !got) return;
        const s: Summary = {
          title: got.title ?? detail.title, summary: got.summary, decisions: got.decisions, openQuestions: got.openQuestions,
          actionItems: got.actionItems.map((a) => ({ text: a.text, owner: a.owner ?? "unknown" })),
        };
        if (got.summary) void store(callId, s);
        if (got.title) {
          void callCommand("call_title_put", { id: callId, title: got.title });
          setDetail((d) => (d && d.id === callId ? { ...d, title: got!.title! } : d));
        }
        if (got.summary) setSummary(s);
      } finally {
        if (!gone) setSummaryLoading(false);
      }
    })();
    return () => { gone = true; };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [detail?.id, detail?.endedAt, detail?.cleaned, cleaning]);

  const store = (callId: string, s: Summary) =>
    callCommand("call_summary_put", { id: callId, lines: [{ text: s.summary, atMs: 0, title: s.title, decisions: s.decisions, actionItems: s.actionItems, openQuestions: s.openQuestions }] });

  if (detail === undefined) return <div className="center"><MatrixOrb state="thinking" size={36} /></div>;
  if (detail === null) return <p className="muted">Could not open this call. Try again.</p>;

  const minutes = detail.endedAt ? Math.round((Date.parse(detail.endedAt) - Date.parse(detail.startedAt)) / 60_000) : 0;
  const sugg = summary ? suggestions(summary.actionItems, detail.tasks) : [];
  const count = detail.tasks.length + sugg.filter((x) => !x.item.added).length;
  const ts = turns(detail.segments);
  const notice = <div className="center"><MatrixOrb state="thinking" size={36} /><p className="muted">Cleaning up the transcript from the recording. This takes about a minute.</p></div>;
  const noTranscript = <p className="muted">No transcript was saved for this call.</p>;

  const add = async (item: Item, i: number) => {
    const tid = "call:" + detail.id + ":" + i;
    if ((await callCommand("promise_add", { id: tid, text: item.text, dueAt: null, sessionId: detail.id })) !== true) return;
    setDetail((d) => (d ? { ...d, tasks: [...d.tasks, { id: tid, text: item.text, status: "open", atMs: 0 }] } : d));
    if (!summary) return;
    const next = { ...summary, actionItems: summary.actionItems.map((x, j) => (j === i ? { ...x, added: true } : x)) };
    setSummary(next);
    void store(detail.id, next);
  };

  return (
    <div className="call-detail">
      <h1 dir="auto">{detail.title}</h1>
      <p className="muted small">
        {dateText(detail.startedAt)}{minutes !== 0 && " · " + minutes + " min"}
        {detail.hasRecording && <> <button type="button" className="link" onClick={() => void callCommand("open_call_recording", { id: detail.id })}>▶ Open video</button></>}
      </p>
      {detail.toldAt && <p className="muted small">{toldLine(detail.toldAt)}</p>}
      <SegmentedControl role="tablist" label="Call details" value={tab} onChange={setTab}
        options={[{ value: "summary", label: "Summary" }, { value: "tasks", label: "Tasks" + (count ? " " + count : "") }, { value: "transcript", label: "Transcript" }]} />
      {tab === "summary" && (
        <div className="tab-body">
          {detail.segments.length === 0 ? noTranscript
            : !detail.endedAt ? <p className="muted">Finishing the last words…</p>
            : cleaning ? notice
            : summaryLoading ? <div className="center"><MatrixOrb state="thinking" size={36} /><p className="muted">Still looking</p></div>
            : summary ? (
              <>
                <h2 className="section-title">Summary <CopyButton label="Copy summary" text={() => [
                  ...header(detail), summary.summary,
                  ...([["Decisions", summary.decisions], ["Action items", summary.actionItems.map((a) => a.text)], ["Still open", summary.openQuestions]] as const)
                    .filter(([, l]) => l.length > 0).flatMap(([h, l]) => ["", h + ":", ...l.map((x) => "- " + x)]),
                ].join("\n")} /></h2>
                <p>{summary.summary}</p>
                {summary.decisions.length > 0 && <><h2 className="section-title">Decisions</h2><ul>{summary.decisions.map((x, i) => <li key={i}>{x}</li>)}</ul></>}
                {summary.openQuestions.length > 0 && <><h2 className="section-title">Still open</h2><ul>{summary.openQuestions.map((x, i) => <li key={i}>{x}</li>)}</ul></>}
              </>
            ) : <p className="muted">{summaryRefusal ?? "A summary isn't available right now."} The transcript is below.</p>}
          {detail.moments.length > 0 && (
            <><h2 className="section-title">Key moments</h2>
              <ul className="moments">{detail.moments.map((m, i) => <li key={i}><KindIcon kind={m.kind} /><span className="moment-text" dir="auto">{m.text}</span></li>)}</ul></>
          )}
        </div>
      )}
      {tab === "tasks" && (
        <div className="tab-body">
          {count === 0 ? <p className="muted">No open tasks. Add the next thing you need to do.</p> : (
            <>
              {detail.tasks.length > 0 && (
                <><h2 className="section-title">Action items</h2>
                  <TaskList
                    tasks={detail.tasks.map((t) => ({ id: t.id, label: t.text, done: t.status === "done", meta: formatClock(t.atMs) }))}
                    onChange={(tid, done) => void callCommand("promise_done", { id: tid, done }).then((ok) => ok !== undefined &&
                      setDetail((d) => (d ? { ...d, tasks: d.tasks.map((t) => (t.id === tid ? { ...t, status: done ? "done" : "open" } : t)) } : d)))}
                    onDelete={(tid) => void callCommand("promise_dismiss", { id: tid }).then((ok) => ok !== undefined &&
                      setDetail((d) => (d ? { ...d, tasks: d.tasks.filter((t) => t.id !== tid) } : d)))}
                  /></>
              )}
              {sugg.length > 0 && (
                <><h2 className="section-title">Also said on the call</h2>
                  <ul className="suggestions">{sugg.map(({ item, i }) => (
                    <li key={i}>
                      {item.owner !== "unknown" && <><b>{item.owner === "me" ? "you" : "Other side"}</b>: </>}{item.text}{" "}
                      {item.added ? <span className="muted">Added</span> : <button type="button" className="link" onClick={() => void add(item, i)}>Add to tasks</button>}
                    </li>
                  ))}</ul></>
              )}
            </>
          )}
        </div>
      )}
      {tab === "transcript" && (
        <div className="tab-body">
          {cleaning && notice}
          {ts.length === 0 ? noTranscript : (
            <>
              <h2 className="section-title">Transcript <span className="count">{detail.segments.length}</span>
                <CopyButton label="Copy transcript" text={() => [...header(detail), ...ts.map((t) => "[" + formatClock(t.startMs) + "] " + t.label + ": " + t.text)].join("\n")} />
              </h2>
              <div className="turns">{ts.map((t) => (
                <p key={t.id} className={t.me ? "turn me" : "turn"}><b>{t.label}</b> <span className="muted small">{formatClock(t.startMs)}</span><span className="turn-text" dir="auto">{t.text}</span></p>
              ))}</div>
            </>
          )}
          <p className="muted small">
            {(detail.cleaned ? "Cleaned up from the recording after the call. " : "") +
              (detail.hasRecording ? "The recording stays on this computer." : "Audio isn't saved. This page keeps text from calls you chose to keep.") +
              " Names on the other side come from the meeting on screen while Watch is on."}
          </p>
        </div>
      )}
    </div>
  );
}

export function CallsView({ selected, onBack }: { selected: string | null; onBack: () => void }) {
  const [chosen, setChosen] = useState<string | null>(selected);
  const [list, setList] = useState<ListItem[] | undefined>(undefined);
  const load = () => callCommand("calls_list");
  // read again whenever the list shows: the details may have renamed a call or added its tasks
  useEffect(() => {
    if (chosen !== null) return;
    let gone = false;
    void load().then((l) => !gone && setList(l ?? []));
    return () => { gone = true; };
  }, [chosen]);

  const rowLeaves = useRowFocus();
  const remove = (id: string) => {
    rowLeaves();
    void callCommand("delete_call", { id });
    setTimeout(() => void load().then((l) => l && setList(l)), DELETED_HOLD_MS);
  };
  return (
    <div className="view calls">
      <header className="headerbar">
        <button type="button" className="icon-btn" aria-label="Back" onClick={() => (chosen ? setChosen(null) : onBack())}><BackIcon /></button>
        <h1 className="bar-title">{chosen ? "Call details" : "Calls"}</h1>
      </header>
      <div className="scroll">
        {chosen ? <Details id={chosen} /> : list === undefined ? (
          <div className="center"><MatrixOrb state="thinking" size={36} dots={7} /><p className="muted">Still looking</p></div>
        ) : list.length === 0 ? <p className="muted">No saved calls yet.</p> : (
          <SettingsGroup>
            {list.map((c) => (
              <div key={c.id} className="row">
                <button type="button" className="row-main row-button call-row" onClick={() => setChosen(c.id)}>
                  <IconTile colour="green" icon={<PhoneIcon />} />
                  <span className="row-main"><ClippedText text={c.title} /><span className="row-line">{dateText(c.when)}</span></span>
                  {c.open > 0 && <span className="muted small">{c.open} open</span>}
                </button>
                <DeleteButton reveal label="Delete this call" onConfirm={() => remove(c.id)} />
              </div>
            ))}
          </SettingsGroup>
        )}
      </div>
    </div>
  );
}
