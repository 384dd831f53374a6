import "./calls.css";
import { memo, useCallback, useEffect, useMemo, useRef, useState, type CSSProperties, type FormEvent } from "react";
import { callCommand, isOpenable, openLink } from "../../../bridge";
import { ChevronIcon, formatClock, SourceChip, Toast, Toggle, useToast } from "../../../ui";
import { DISCLOSURE, type LiveCallState, type LiveCard } from "./liveState";
import type { LiveCallController } from "./controller";
import { Queue } from "./Queue";

type Section = "feed" | "queue" | "notes";
type Counters = { me: number; them: number; meLevel: number; themLevel: number; lastMe: number; lastThem: number };

const hhmm = (iso: string) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
};
const plural = (n: number, one: string) => (n === 1 ? "1 " + one : n + " " + one + "s");

/** The gap left of tab `i`: the marked tab and the one after it stand 16 px apart, the others overlap by 1 px. */
function tabGap(tabs: Section[], marked: Section, i: number): number {
  if (i === 0) return 0;
  return tabs[i] === marked || tabs[i - 1] === marked ? 16 : -1;
}

/** A tab's place in the strip: its gap, and round corners only on the sides facing a gap or an end. */
function tabPlace(tabs: Section[], marked: Section, i: number): CSSProperties {
  const left = i === 0 || tabGap(tabs, marked, i) > 0 ? 9 : 0;
  const right = i === tabs.length - 1 || tabGap(tabs, marked, i + 1) > 0 ? 9 : 0;
  return { marginLeft: tabGap(tabs, marked, i), borderRadius: `${left}px ${right}px ${right}px ${left}px` };
}

export const SERVICE_DISCONNECTED = "Answering service disconnected. This call is not being transcribed.";

/**
 * The capture issues shown while live, from the elapsed time, the link and the counters; a side the application
 * said it lost is an issue at once, in the application's own sentence (`said`) when it gave one.
 */
export function captureIssues(
  elapsed: number, connected: boolean, micOnly: boolean, c: Counters, now: number,
  lost: { me: boolean; them: boolean } = { me: false, them: false }, said: { me?: string; them?: string } = {},
): string[] {
  const out: string[] = [];
  if (elapsed > 3500 && !connected) out.push(SERVICE_DISCONNECTED);
  if (lost.me || (elapsed > 6000 && now - c.lastMe > 3000))
    out.push((lost.me && said.me) || "No microphone stream detected. Check your input device and permissions.");
  if (!micOnly && (lost.them || (elapsed > 6000 && now - c.lastThem > 3000)))
    out.push((lost.them && said.them) || "No audio from the other side yet. Check the selected window and call sound. If you just enabled system access, quit and reopen Korvel.");
  return [...new Set(out)]; // the sound system's loss is one sentence for both sides
}

/**
 * What the live header says of the call's audio: "Listening" while a side is heard (a side the
 * application said it lost is not heard from that moment, whatever its last count).
 */
export function liveHeadText(
  untranscribed: boolean, s: Pick<LiveCallState, "lost" | "microphoneOnly">, c: Counters, now: number,
): string {
  if (untranscribed) return "Not being transcribed";
  const heard = (!s.lost.me && now - c.lastMe <= 3000) || (!s.microphoneOnly && !s.lost.them && now - c.lastThem <= 3000);
  if (heard) return "Listening";
  return s.lost.me && (s.microphoneOnly || s.lost.them) ? "Audio lost" : "Waiting for audio";
}

function useCounters(live: boolean) {
  const [c, setC] = useState<Counters>({ me: 0, them: 0, meLevel: 0, themLevel: 0, lastMe: 0, lastThem: 0 });
  useEffect(() => {
    if (!live) return;
    let stopped = false;
    const read = async () => {
      const v = await callCommand("capture_counts");
      if (stopped || !v) return;
      const [me, them, meLevel, themLevel] = v;
      const now = Date.now();
      setC((p) => ({ me, them, meLevel, themLevel, lastMe: me > p.me ? now : p.lastMe, lastThem: them > p.them ? now : p.lastThem }));
    };
    void read();
    const t = setInterval(() => void read(), 160);
    return () => { stopped = true; clearInterval(t); };
  }, [live]);
  return c;
}

function Meter({ c, micOnly, now }: { c: Counters; micOnly: boolean; now: number }) {
  const meOn = now - c.lastMe <= 3000;
  const themOn = !micOnly && now - c.lastThem <= 3000;
  const active = meOn || themOn;
  const level = Math.max(c.meLevel, micOnly ? 0 : c.themLevel);
  const [bars, setBars] = useState<number[]>(() => new Array(18).fill(0));
  const chunks = c.me + c.them;
  useEffect(() => {
    const v = active ? Math.min(1, Math.sqrt(Math.max(0, level) / 1000)) : 0;
    setBars((b) => [...b.slice(1), v]);
  }, [level, chunks, active]);
  const label = micOnly
    ? meOn ? "Microphone audio is live" : "Waiting for microphone audio"
    : "Microphone " + (meOn ? "live" : "waiting") + "; call audio " + (themOn ? "live" : "waiting");
  return (
    <span className="meter" role="img" aria-label={label}>
      {bars.map((v, i) => <span key={i} className="meter-bar" style={{ height: 2 + 16 * v, opacity: active ? 0.45 + 0.55 * v : 0.28 }} />)}
    </span>
  );
}

function cardText(card: LiveCard): string {
  const text = card.answer || card.sentences.map((s) => s.text).join(" ");
  if (card.confidence === "unsure" && text && !/^\s*not sure\./i.test(text)) return "Not sure. " + text;
  return text || "Nothing in your sources answers that.";
}

/** What a card can do: the controller's actions it uses, the call's time when pressed, and the toast. */
type CardActions = Pick<LiveCallController, "promise" | "wrong"> & { elapsed: () => number; toast: (text: string) => void };

/**
 * One answer card. It draws again only when its own card or the actions change, so a turn that adds
 * cards to a long feed draws the new ones, not every card of the call.
 */
const CardView = memo(function CardView({ card, act }: { card: LiveCard; act: CardActions }) {
  const [open, setOpen] = useState(!!(card.asked || card.reading));
  const [promised, setPromised] = useState("");
  const [slow, setSlow] = useState(false);
  useEffect(() => {
    if (card.status !== "fetching") return;
    const t = setTimeout(() => setSlow(true), 3000);
    return () => clearTimeout(t);
  }, [card.status]);
  const ready = card.status === "ready";
  const openable = card.sources.find((s) => isOpenable(s.ref));
  return (
    <div className="live-card">
      <button type="button" className="live-card-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className={"dot dot-" + (ready ? card.confidence : card.status)} />
        <span className="live-card-topic" dir="auto">{card.topic}</span>
        {card.how?.checkedBy && <span className="tag">double-checked</span>}
        {card.reading && <span className="tag">from their screen</span>}
        {card.asked && <span className="tag">you asked</span>}
        <span className="muted small">{formatClock(card.atMs)}</span>
        <span className="live-card-chevron" aria-hidden="true"><ChevronIcon /></span>
      </button>
      {open && (
        <div className="live-card-body">
          {ready ? (
            <>
              <p>{cardText(card)}</p>
              {card.memory && <p><span className="tag">your call</span> {card.memory}</p>}
              {card.sources.map((s, i) => <SourceChip key={i} source={s} />)}
              {card.confidence === "unsure" && (promised ? <p className="muted">Promise caught: {promised}</p> : (
                <p>
                  <button type="button" className="btn primary" onClick={() => {
                    act.promise({ id: "promise-" + (card.eventId ?? card.id), text: card.topic, atMs: act.elapsed(), status: "open" });
                    setPromised(card.topic);
                  }}>Promise a follow-up?</button>{" "}
                  <span className="muted small">turns "let me check" into a tracked promise</span>
                </p>
              ))}
              <div className="row-end">
                {openable && <button type="button" className="link" onClick={() => void openLink(openable.ref)}>Open</button>}
                {card.eventId && <button type="button" className="link" onClick={() => { act.wrong(card.eventId!); act.toast("Thanks. It learns from that."); }}>Wrong?</button>}
              </div>
            </>
          ) : card.status === "failed" ? <p className="muted">No connection</p> : slow ? <p className="muted">Still looking</p> : (
            <div className="shimmer"><span style={{ width: "82%" }} /><span style={{ width: "55%" }} /></div>
          )}
        </div>
      )}
    </div>
  );
});

export function LiveCall({ call, openSettings, onFinished }: { call: LiveCallController; openSettings: () => void; onFinished: (t: number) => void }) {
  const s = call.state;
  const live = s.status === "live";
  const [section, setSection] = useState<Section>("feed");
  const [askText, setAskText] = useState("");
  const [notes, setNotes] = useState("");
  const [tidied, setTidied] = useState(false);
  const [watchable, setWatchable] = useState(true);
  const [hidden, setHidden] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const { toast, setToast, clear } = useToast();
  const show = useCallback((text: string, undo?: () => void) => setToast({ text, undo }), [setToast]);
  const c = useCounters(live);
  const [now, setNow] = useState(Date.now());
  const wasLive = useRef(live);
  const elapsed = Math.max(0, (live ? Math.max(now, Date.now()) : now) - s.startedAt);
  // The cards read the call's time when pressed, so a new second does not draw every card again.
  const elapsedNow = useRef(elapsed);
  useEffect(() => {
    elapsedNow.current = elapsed;
  }, [elapsed]);
  const { promise, wrong } = call;
  const cardActions = useMemo<CardActions>(() => ({ promise, wrong, elapsed: () => elapsedNow.current, toast: show }), [promise, wrong, show]);

  useEffect(() => {
    if (!live) return;
    void callCommand("capture_watch_available").then((v) => v !== undefined && setWatchable(v));
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [live]);
  useEffect(() => {
    if (wasLive.current && s.status === "ended") setSection("queue");
    wasLive.current = live;
  }, [s.status, live]);

  if (s.objected) {
    return (
      <div className="view live-call">
        <div className="scroll objection">
          {s.leftBehind.length === 0 ? <p>Stopped. Everything from that call is deleted from this computer.</p> : (
            <div className="alert" role="alert">
              <p>Stopped, but not everything from that call could be deleted from this computer.</p>
              <ul>{s.leftBehind.map((t, i) => <li key={i}>{t}</li>)}</ul>
            </div>
          )}
          <button type="button" className="btn primary" onClick={call.finish}>Done</button>
        </div>
      </div>
    );
  }

  const issues = live ? captureIssues(elapsed, s.connected, s.microphoneOnly, c, Date.now(), s.lost, s.lossSaid) : [];
  const cards = Object.values(s.cards);
  const answers = cards.filter((k) => k.status === "ready" && (k.reading || (k.sources.length > 0 && (k.eventId || k.asked)))).length;
  const waiting = s.drafts.filter((d) => d.status === "draft").length;
  const tabs: Section[] = s.drafts.length > 0 ? ["queue", "feed", "notes"] : ["feed", "notes"];
  // The strip marks its first tab when the open section has none (the queue of a call without drafts).
  const marked = tabs.includes(section) ? section : tabs[0];
  const names: Record<Section, string> = { queue: "Queue", feed: "Call", notes: "Notes" };
  // Without the service nothing is transcribed: the header says so instead of "Listening",
  // and the settings cannot help, so they are offered only for a capture problem; a lost
  // device's own sentence already says what can help.
  const untranscribed = issues.includes(SERVICE_DISCONNECTED);
  const captureProblem = issues.some((t) => t !== SERVICE_DISCONNECTED && t !== s.lossSaid.me && t !== s.lossSaid.them);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const q = askText.trim();
    if (!q) return;
    setAskText("");
    setSection("feed");
    call.ask(q);
  };
  const readyAnswers = cards.filter((k) => k.status === "ready" && k.answer);

  return (
    <div className="view live-call">
      {live ? (
        <header className="live-head">
          <Meter c={c} micOnly={s.microphoneOnly} now={Date.now()} />
          <span className={untranscribed ? "untranscribed" : undefined}>{liveHeadText(untranscribed, s, c, Date.now())}</span>
          <span className="clock">{formatClock(elapsed)}</span>
          <button type="button" className="btn" onClick={call.stop}>Stop</button>
        </header>
      ) : (
        <header className="live-head ended">
          <span>{plural(answers, "answer")}, {plural(s.promises.length, "promise")}. You didn't have to say "let me check" once.</span>
          <button type="button" className="btn primary" onClick={() => { const kept = s.keep; const t = s.startedAt; call.finish(); if (kept) onFinished(t); }}>Done</button>
        </header>
      )}
      {live && (
        <div className="live-controls">
          <button type="button" className="btn" title="One line on the last minute, for when you were looking something up" onClick={call.catchUp}>Catch up</button>
          <Toggle label="Watch" on={s.watching} disabled={!watchable}
            title={watchable ? "Reads the selected window only while Watch is on" : "Watch is available when you choose one window"} onChange={call.setWatch} />
          <Toggle label="Don't keep" on={!s.keep} title="If they ask, stop keeping this call."
            onChange={(on) => { call.setKeep(!on); show(on ? "This call will not be kept. Answers still work." : "Keeping this call again"); }} />
        </div>
      )}
      {issues.length > 0 && (
        <div className="alert" role="alert">
          {issues.map((t) => <p key={t}>{t}</p>)}
          {captureProblem && <button type="button" className="btn" onClick={openSettings}>Call permissions</button>}
        </div>
      )}
      <div className="tabs" role="group" aria-label="Call sections">
        {tabs.map((t, i) => (
          <button key={t} type="button" className={"tab" + (t === marked ? " on" : "")} aria-pressed={t === marked} onClick={() => setSection(t)}
            style={tabPlace(tabs, marked, i)}>
            {names[t]}{t === "queue" && waiting > 0 && <span className="badge">{waiting}</span>}
          </button>
        ))}
      </div>
      <div className="scroll">
        {section === "feed" && (
          <div className="feed">
            {s.feed.length <= 1 && cards.length === 0 && !untranscribed && <p className="muted">Listening for questions, decisions, and follow-ups. Helpful context will appear here.</p>}
            {s.feed.map((f) => {
              if (f.kind === "disclosure") {
                if (s.told) return <p key={f.id} className="sys">You told everyone at {hhmm(s.told)}</p>;
                if (!live || hidden) return null;
                return (
                  <div key={f.id} className="consent">
                    <p>You can let them know: <b>{DISCLOSURE}</b> <button type="button" className="icon-btn" aria-label="Hide" onClick={() => setHidden(true)}>×</button></p>
                    {confirming ? (
                      <p>Stop now and delete everything from this call?{" "}
                        <button type="button" className="btn" onClick={() => setConfirming(false)}>Keep going</button>{" "}
                        <button type="button" className="btn primary" onClick={() => void call.objected()}>Stop and delete</button></p>
                    ) : (
                      <p><button type="button" className="btn" onClick={call.told}>I told them</button>{" "}
                        <button type="button" className="btn" onClick={() => setConfirming(true)}>Someone objected</button></p>
                    )}
                  </div>
                );
              }
              if (f.kind === "sys") return <p key={f.id} className="sys">{f.text}</p>;
              if (f.kind === "sharehint")
                return (
                  <div key={f.id} className="hint">
                    <p>Looks like they are sharing. Watch their screen?</p>
                    <button type="button" className="btn primary" onClick={() => call.setWatch(true)}>Watch</button>{" "}
                    <button type="button" className="btn" onClick={call.hideHint}>Not now</button>
                  </div>
                );
              if (f.kind === "promise") {
                const p = s.promises.find((x) => x.id === f.id);
                return p ? <div key={f.id} className="promise-item"><span className="muted">Promise</span> <b>{p.text}</b>{p.dueAt && <span className="tag">has a date</span>}</div> : null;
              }
              const card = s.cards[f.id];
              return card ? <CardView key={f.id} card={card} act={cardActions} /> : null;
            })}
          </div>
        )}
        {section === "queue" && <Queue call={call} toast={show} />}
        {section === "notes" && (
          tidied ? (
            <div className="tidied">
              {notes.trim() && <><h2 className="section-title">Your notes</h2><p>{notes.trim()}</p></>}
              {readyAnswers.length > 0 && <><h2 className="section-title">What was answered</h2><ul>{readyAnswers.map((k) => <li key={k.id}>{k.topic}: {k.answer}</li>)}</ul></>}
              {s.promises.length > 0 && <><h2 className="section-title">You promised</h2><ul>{s.promises.map((p) => <li key={p.id}>{p.text}</li>)}</ul></>}
            </div>
          ) : (
            <>
              <textarea className="notes" aria-label="Notes" value={notes} onChange={(e) => setNotes(e.target.value)}
                placeholder="Type anything. After the call it gets tidied up against the transcript, in your words." />
              {s.status === "ended" && <button type="button" className="btn" onClick={() => setTidied(true)}>Tidy up with the transcript</button>}
            </>
          )
        )}
      </div>
      {live && section === "feed" && (
        <div className="ask-bar">
          {s.promises.length > 0 && <div className="chips">{s.promises.map((p) => <span key={p.id} className="tag">{p.text}</span>)}</div>}
          <form onSubmit={submit}>
            <input value={askText} onChange={(e) => setAskText(e.target.value)} placeholder="Ask anything about this call or your sources" aria-label="Ask" />
            <button type="submit" className="btn primary">Ask</button>
          </form>
        </div>
      )}
      <Toast toast={toast} onDone={clear} />
    </div>
  );
}
