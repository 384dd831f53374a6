import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { DELETED_HOLD_MS, DeleteButton, reduceMotion } from "../shared";

export interface TaskItem {
  id: string;
  label: string;
  done: boolean;
  meta?: string;
}

type Phase = "idle" | "tick" | "strike" | "nudge" | "settled" | "unstrike" | "untick";

// Each phase and how long it runs before the next; the tick ends when its stroke is drawn.
const CHECKING: [Phase, number][] = [["tick", 280], ["strike", 380], ["nudge", 300]];
const UNCHECKING: [Phase, number][] = [["unstrike", 380], ["untick", 240]];
const LEAVE_MS = 260;

function TaskRow(p: { task: TaskItem; onTold: (done: boolean) => void; onDelete?: () => void }) {
  const [phase, setPhase] = useState<Phase>(p.task.done ? "settled" : "idle");
  const timers = useRef<number[]>([]);
  const told = useRef(p.onTold);
  told.current = p.onTold;
  const clear = () => {
    timers.current.forEach((t) => window.clearTimeout(t));
    timers.current = [];
  };
  useEffect(() => clear, []);

  const ticked = phase === "tick" || phase === "strike" || phase === "nudge" || phase === "settled";
  const press = () => {
    clear();
    const done = !ticked;
    const steps = done ? CHECKING : UNCHECKING;
    const end: Phase = done ? "settled" : "idle";
    if (reduceMotion()) {
      setPhase(end);
      told.current(done);
      return;
    }
    let at = 0;
    setPhase(steps[0][0]);
    steps.forEach(([, ms], i) => {
      at += ms;
      const next = steps[i + 1]?.[0] ?? end;
      timers.current.push(
        window.setTimeout(() => {
          setPhase(next);
          if (next === end) told.current(done);
        }, at),
      );
    });
  };

  return (
    <>
      <button
        type="button"
        role="checkbox"
        aria-checked={ticked}
        className={"task-check phase-" + phase + (ticked ? " ticked" : "")}
        onClick={press}
      >
        <span className="task-mark" aria-hidden="true">
          <svg viewBox="0 0 24 24"><circle className="ring" cx="12" cy="12" r="9" /><circle className="disc" cx="12" cy="12" r="10" /><path className="stroke" d="M7.5 12.5l3 3 6-6.5" /></svg>
        </span>
        <span className="task-body">
          <span className="task-label" dir="auto">{p.task.label}</span>
          {p.task.meta && <small className="task-meta">{p.task.meta}</small>}
        </span>
      </button>
      {p.onDelete && <DeleteButton tone="acc" reveal label="Delete this task" onConfirm={p.onDelete} />}
    </>
  );
}

/** Tasks with animated ticking; the user of the list hears of a change only when its phases end. */
export function TaskList(p: {
  tasks: readonly TaskItem[];
  onChange: (id: string, done: boolean) => void;
  onDelete?: (id: string) => void;
  className?: string;
}) {
  const [ticked, setTicked] = useState(() => new Set(p.tasks.filter((t) => t.done).map((t) => t.id)));
  const [status, setStatus] = useState("");
  const [leaving, setLeaving] = useState<TaskItem[]>([]);
  const previous = useRef<readonly TaskItem[]>(p.tasks);
  const rows = useRef(new Map<string, HTMLLIElement>());
  const tops = useRef(new Map<string, number>());

  // Tasks that left the list fade out while their rows shrink.
  useEffect(() => {
    const ids = new Set(p.tasks.map((t) => t.id));
    const gone = previous.current.filter((t) => !ids.has(t.id));
    previous.current = p.tasks;
    if (gone.length === 0) return;
    setLeaving((l) => [...l, ...gone]);
    const t = window.setTimeout(() => setLeaving((l) => l.filter((x) => !gone.includes(x))), reduceMotion() ? 0 : LEAVE_MS);
    return () => window.clearTimeout(t);
  }, [p.tasks]);

  const order = [...p.tasks.filter((t) => !(t.done && ticked.has(t.id))), ...p.tasks.filter((t) => t.done && ticked.has(t.id))];
  const shown = [...order, ...leaving.filter((l) => !p.tasks.some((t) => t.id === l.id))];

  // Rows slide from their old place to the new one.
  useLayoutEffect(() => {
    const next = new Map<string, number>();
    for (const [id, el] of rows.current) {
      const top = el.getBoundingClientRect().top;
      next.set(id, top);
      const before = tops.current.get(id);
      if (before === undefined || before === top || reduceMotion()) continue;
      el.animate([{ transform: `translateY(${before - top}px)` }, { transform: "none" }], { duration: 300, easing: "cubic-bezier(0.32,0.72,0,1)" });
    }
    tops.current = next;
  });

  const told = (t: TaskItem, done: boolean) => {
    if (ticked.has(t.id) === done) return;
    setTicked((s) => {
      const n = new Set(s);
      if (done) n.add(t.id);
      else n.delete(t.id);
      return n;
    });
    setStatus(t.label + " " + (done ? "completed" : "reopened"));
    p.onChange(t.id, done);
  };

  return (
    <>
      <ul className={"tasks " + (p.className ?? "")}>
        {shown.map((t) => (
          <li
            key={t.id}
            ref={(el) => {
              if (el) rows.current.set(t.id, el);
              else rows.current.delete(t.id);
            }}
            className={"task-row row-hover" + (p.tasks.includes(t) ? "" : " leaving")}
          >
            <TaskRow
              task={t}
              onTold={(done) => told(t, done)}
              onDelete={p.onDelete && (() => window.setTimeout(() => p.onDelete?.(t.id), DELETED_HOLD_MS))}
            />
          </li>
        ))}
      </ul>
      <span className="visually-hidden" aria-live="polite">{status}</span>
    </>
  );
}
