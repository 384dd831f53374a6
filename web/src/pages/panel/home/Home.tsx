import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, type CallListItem, type StoreStats } from "../../../bridge";
import {
  AppLogo, AppMark, callCommand, callDirect, DELETED_HOLD_MS, listenEvent, DeleteButton, GearIcon, PlusIcon, RollingNumber,
  ChevronIcon, type Task, type TimelineEvent,
} from "../shared";
import { ClippedText } from "../blocks/ClippedText";
import { TaskList } from "../blocks/TaskList";
import { UpdateNotice } from "../settings/UpdateNotice";
import { activityGroups, groupTitle, promisesLine, relativeAge, tallySources } from "./activity";
import { CalendarIcon } from "../icons";
import { ShortcutKey } from "../ShortcutKey";

/** What the application tells every page once today's events were forgotten. */
const TIMELINE_FORGOTTEN = "timeline-forgotten";

export interface HomeOps {
  openSettings: () => void;
  startCall: () => void;
  openStandup: () => void;
  openTasks: () => void;
  openCalls: (id?: string) => void;
}

const KIND_DOT: Record<string, string> = { commit: "commit", note: "note", edit: "edit", call_start: "call" };

/** Home's own lists, loaded each time it is shown; answers after leaving change nothing. */
function useHomeData() {
  const [events, setEvents] = useState<TimelineEvent[]>([]);
  const [open, setOpen] = useState<Task[]>([]);
  const [counts, setCounts] = useState<StoreStats>({ events: 0, promises: 0, sources: 0 });
  const [calls, setCalls] = useState<CallListItem[]>([]);
  // Why the store cannot be read (a first start without network), when it cannot.
  const [problem, setProblem] = useState<string | undefined>(undefined);
  const live = useRef(true);
  const load = useCallback(() => {
    void callCommand("timeline", { limit: 120 }).then((a) => live.current && setEvents(a ?? []));
    void callCommand("promises").then((a) => {
      if (live.current && a) setOpen(a.filter((t) => t.status === "open").slice(0, 5));
    });
    void callDirect("stats").then(
      (c) => {
        if (!live.current) return;
        setProblem(undefined);
        if (c) setCounts(c);
      },
      (e) => live.current && setProblem(errorText(e)),
    );
    void callCommand("panel_snapshot").then((a) => live.current && setCalls(a?.recent ?? []));
  }, []);
  useEffect(() => {
    live.current = true;
    load();
    // "Forget today" in another window (the day summary) takes today's events away here too
    const unlisten = listenEvent(TIMELINE_FORGOTTEN, () => live.current && load());
    return () => {
      live.current = false;
      unlisten();
    };
  }, [load]);
  return { events, open, setOpen, counts, calls, load, live, problem };
}

export function Home(ops: HomeOps) {
  const { events, open, setOpen, counts, calls, load, live, problem } = useHomeData();
  const groups = activityGroups(events);
  const today = new Date().toLocaleDateString(undefined, { weekday: "long", day: "numeric", month: "long" });
  const drop = (id: string) => setOpen((l) => l.filter((t) => t.id !== id));

  const deleteCall = async (id: string) => {
    await callCommand("delete_call", { id });
    window.setTimeout(() => live.current && load(), DELETED_HOLD_MS);
  };
  const complete = async (id: string, done: boolean) => {
    if (done && (await callCommand("promise_done", { id, done: true })) != null) drop(id);
  };
  const dismiss = async (id: string) => {
    if ((await callCommand("promise_dismiss", { id })) != null) drop(id);
  };

  return (
    <div className="view home">
      <header className="headerbar">
        <AppLogo height={16} />
        <button type="button" className="icon-btn" aria-label="Settings" onClick={ops.openSettings}><GearIcon /></button>
      </header>
      <div className="scroll">
        <UpdateNotice />
        <p className="muted small">{today}</p>
        <h1>Today</h1>
        <button type="button" className="start" onClick={ops.startCall}>
          <span className="breath" aria-hidden="true" /> Start listening <span aria-hidden="true">→</span>
        </button>
        <div className="widgets">
          <button type="button" className="widget tint-orange" onClick={ops.openStandup}>
            <CalendarIcon />
            <b>Prepare a standup</b>
            <small>Recent work, plan, blockers</small>
          </button>
          <button type="button" className="widget tint-teal" onClick={() => void callCommand("field_toggle")}>
            <AppMark size={26} />
            <b>Ask Korvel anything</b>
            <ShortcutKey />
          </button>
        </div>

        {problem !== undefined ? (
          <section className="first-run" role="status">
            <h2>Korvel can't read its store yet.</h2>
            <p>{problem}</p>
          </section>
        ) : counts.sources === 0 && events.length === 0 && (
          <section className="first-run">
            <h2>Korvel has nothing to read yet.</h2>
            <p>Add a folder or a repo to search its documents, notes and project history on this computer.</p>
            <button type="button" className="btn primary" onClick={ops.openSettings}><PlusIcon /> Add a source</button>
          </section>
        )}

        {calls.length > 0 && (
          <section>
            <h2 className="section-title">Recent <button type="button" className="link" onClick={() => ops.openCalls()}>View all</button></h2>
            {calls.map((c) => (
              <div key={c.id} className="card row-hover">
                <button type="button" className="card-main" onClick={() => ops.openCalls(c.id)}>
                  <ClippedText text={c.title} />
                  <small className="muted">{relativeAge(c.when)} · {promisesLine(c.open)}</small>
                </button>
                <DeleteButton tone="bad" reveal label="Delete this call" onConfirm={() => void deleteCall(c.id)} />
              </div>
            ))}
          </section>
        )}

        {open.length > 0 ? (
          <section>
            <h2 className="section-title">
              Open promises <span className="count">{open.length}</span>
              <button type="button" className="link" onClick={ops.openTasks}>View all</button>
            </h2>
            <TaskList
              tasks={open.map((t) => ({ id: t.id, label: t.text, done: false, meta: t.project }))}
              onChange={(id, done) => void complete(id, done)}
              onDelete={(id) => void dismiss(id)}
            />
          </section>
        ) : (
          <button type="button" className="card card-button" onClick={ops.openTasks}>
            <span><b>Tasks</b><small className="muted">Nothing open right now</small></span>
            <ChevronIcon />
          </button>
        )}

        {groups.length > 0 && (
          <section>
            <h2 className="section-title">Lately</h2>
            <ol className="lately">
              {groups.map((g) => (
                <li key={g.key} className="lately-row">
                  <span className={"dot dot-" + (KIND_DOT[g.kind] ?? "muted")} aria-hidden="true" />
                  <span className="lately-age muted">{relativeAge(g.ts)}</span>
                  <span className="lately-text">
                    <b dir="auto" title={g.n === 1 ? g.text : undefined}>{groupTitle(g)}</b>
                    {g.project && <small className="muted" dir="auto" title={g.project}>{g.project}</small>}
                  </span>
                </li>
              ))}
            </ol>
            {counts.events !== 0 && (
              <p className="tally small muted">
                <RollingNumber n={counts.events} /> on your timeline · {tallySources(counts.sources)}
              </p>
            )}
          </section>
        )}
      </div>
    </div>
  );
}
