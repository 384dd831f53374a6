import { useEffect, useMemo, useRef, useState, type ChangeEvent } from "react";
import { readKey, writeKey } from "../pageStorage";
import { askAgent, BackIcon, callCommand, ready, store, T, useSnapshot, type AnswerCard } from "../shared";
import { DropdownPicker } from "../blocks/DropdownPicker";
import { useStoredTasks } from "../tasks/storedTasks";
import {
  ALL_PROJECTS, blockersKey, defaultProject, itemsFor, openTasksHint, planKey, standupBrief, standupProjects, standupQuestion,
} from "./standup";

// The card shown in place of the agent's when it fails or refuses.
function agentFailedCard(): AnswerCard {
  return {
    id: "standup-" + Date.now(), sessionId: "", topic: "standup", answer: T.answerServiceUnavailable, sentences: [], sources: [],
    confidence: "unsure", status: "failed", createdAt: new Date().toISOString(),
  };
}


export function Standup({ onBack, onStart }: { onBack: () => void; onStart: () => void }) {
  const snap = useSnapshot();
  const openTasks = useStoredTasks().filter((t) => t.status === "open");
  const [chosen, setChosen] = useState("");
  const [plan, setPlan] = useState("");
  const [blockers, setBlockers] = useState("");
  const [copied, setCopied] = useState(false);
  const [written, setWritten] = useState<AnswerCard | null>(null);
  const [busy, setBusy] = useState("");
  const shown = useRef(true);
  // Whether folders are connected: without recent work they still are, and the view says so.
  const [connected, setConnected] = useState(false);

  useEffect(() => {
    shown.current = true;
    void ready().then(() => store.refreshTimeline());
    void store.refreshPromises();
    void callCommand("stats").then((c) => shown.current && setConnected((c?.sources ?? 0) > 0));
    return () => {
      shown.current = false;
    };
  }, []);

  const projects = useMemo(() => standupProjects(snap.events), [snap.events]);
  const items = useMemo(() => itemsFor(snap.events, chosen, projects, Date.now()), [snap.events, chosen, projects]);
  const all = chosen === ALL_PROJECTS;

  useEffect(() => {
    if (chosen === "" && projects.length > 0) setChosen(defaultProject(projects));
  }, [chosen, projects]);
  useEffect(() => {
    if (chosen === "") return;
    setWritten(null);
    setPlan(readKey(planKey(chosen)) ?? "");
    setBlockers(readKey(blockersKey(chosen)) ?? "");
  }, [chosen]);

  const write = async () => {
    setBusy("Thinking…");
    let card: AnswerCard;
    try {
      card = await askAgent(standupQuestion(chosen), { focus: all ? undefined : chosen, onStep: (t) => shown.current && setBusy(t) });
    } catch {
      card = agentFailedCard();
    }
    if (!shown.current) return;
    setBusy("");
    setWritten(card);
  };
  const brief = { chosen, items, plan, blockers, openTasks, sentences: written?.sentences.map((s) => s.text) ?? [] };
  const tasksHint = openTasksHint(brief);
  const copy = async () => {
    const text = standupBrief(brief);
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
      window.setTimeout(() => shown.current && setCopied(false), 1800);
    } catch {
      // a refused clipboard shows nothing
    }
  };

  // Every edit of the plan or the blockers is written at once under the chosen project.
  const keep = (set: (v: string) => void, key: (project: string) => string) => (e: ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) => {
    set(e.target.value);
    writeKey(key(chosen), e.target.value);
  };
  const scope = all ? "all projects" : chosen;
  const date = new Date().toLocaleDateString(undefined, { weekday: "long", day: "numeric", month: "long" });
  const options = [
    ...(projects.length >= 2 ? [{ value: ALL_PROJECTS, label: "All projects" }] : []),
    ...projects.map((p) => ({ value: p, label: p })),
  ];
  return (
    <div className="view standup">
      <header className="headerbar">
        <button type="button" className="icon-btn" aria-label="Back" onClick={onBack}><BackIcon /></button>
        <span className="tag local push">On this computer</span>
      </header>
      <div className="scroll">
        <h1>Standup</h1>
        <div className="standup-sub">
          <span className="muted small">{date}</span>
          {projects.length > 0 && <DropdownPicker label="Project" value={chosen} options={options} onChange={setChosen} placeholder="Project" />}
        </div>
        {projects.length > 0 ? (
          <>
            {written && (
              <section>
                <h2 className="section-title">Your standup</h2>
                {written.sentences.length > 0 ? (
                  <ul className="written">{written.sentences.map((s, i) => <li key={i} dir="auto">{s.text}</li>)}</ul>
                ) : (
                  <p className="muted">{written.answer}</p>
                )}
              </section>
            )}
            <button type="button" className="btn write" disabled={busy !== ""} onClick={() => void write()}>
              <b>{busy || (written ? "Write it again" : "Write it from my day")}</b>
              {!busy && <small className="muted">From your commits, agent sessions and calls in {scope}</small>}
            </button>
            <h2 className="section-title">
              Done recently <span className="count">{all ? "Last 7 days" : items[0]?.date ?? "Last 7 days"}</span>
            </h2>
            {items.length > 0 ? (
              <ul className="work-items">
                {items.map((it) => (
                  <li key={it.id}>
                    <b dir="auto">{it.text}</b>
                    <small className="muted">{[all ? it.project : "", it.source, it.date].filter(Boolean).join(" · ")}</small>
                  </li>
                ))}
              </ul>
            ) : (
              <p className="muted">No recent work in this project. Add or refresh the repo before the call.</p>
            )}
          </>
        ) : connected ? (
          <div className="empty-block">
            <b>No work today to stand up about</b>
            <p className="muted">Your folders have no commits, notes or edits of yours from the last 7 days. Your plan and blockers still make a brief.</p>
          </div>
        ) : (
          <div className="empty-block">
            <b>No project connected yet</b>
            <p className="muted">Add your repo in Settings. Korvel will read its commits and work history for this brief.</p>
          </div>
        )}
        <h2 className="section-title">Next</h2>
        <textarea
          aria-label="Today's plan"
          placeholder="What will you work on next?"
          value={plan}
          onChange={keep(setPlan, planKey)}
        />
        {tasksHint && <p className="small muted">{tasksHint}</p>}
        <h2 className="section-title">Blocked on</h2>
        <input
          aria-label="Blockers"
          placeholder="Add a blocker, or write ‘Nothing’"
          value={blockers}
          onChange={keep(setBlockers, blockersKey)}
        />
        <p className="small muted caution">Check the facts before sharing. Each work item shows where it came from; Korvel does not infer blockers.</p>
      </div>
      <footer className="bottom-bar">
        <button type="button" className="btn primary" onClick={() => void copy()}>{copied ? "Copied" : "Copy standup brief"}</button>
        <button type="button" className="btn" onClick={onStart}>Start listening</button>
      </footer>
    </div>
  );
}
