import { useEffect, useState, type FormEvent } from "react";
import { BackIcon, ChevronIcon, PlusIcon, runId, store } from "../shared";
import { TaskList } from "../blocks/TaskList";
import { addStoredTask, useStoredTasks } from "./storedTasks";
import { clipUtf8, openTasksByDue, taskMeta, utf8Length, TASK_TEXT_MAX_BYTES } from "./tasks";

const SAVE_FAILED = "Could not save this task. Try again.";
const UPDATE_FAILED = "Could not update this task. Try again.";

export function Tasks({ onBack }: { onBack: () => void }) {
  const tasks = useStoredTasks();
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  const [expanded, setExpanded] = useState(false);
  useEffect(() => void store.refreshPromises(), []);

  const open = openTasksByDue(tasks);
  const completed = tasks.filter((t) => t.status === "done");

  const add = async (e: FormEvent) => {
    e.preventDefault();
    const trimmed = text.trim();
    if (trimmed === "") return;
    setError("");
    // The field never holds more than the application takes; this guards a paste that bypassed it.
    if (utf8Length(trimmed) > TASK_TEXT_MAX_BYTES) {
      setError(SAVE_FAILED);
      return;
    }
    const ok = await addStoredTask({ id: "manual-" + runId(), sessionId: "", text: trimmed, atMs: Date.now(), status: "open" });
    if (ok) setText("");
    else setError(SAVE_FAILED);
  };
  const setDone = async (id: string, done: boolean) => {
    setError("");
    if (!(await store.setPromiseDone(id, done))) setError(UPDATE_FAILED);
  };
  const dismiss = async (id: string) => {
    setError("");
    if (!(await store.dismissPromise(id))) setError(UPDATE_FAILED);
  };

  return (
    <div className="view tasks-view">
      <header className="headerbar">
        <button type="button" className="icon-btn" aria-label="Back" onClick={onBack}><BackIcon /></button>
      </header>
      <div className="scroll">
        <h1>Tasks <span className="count">{open.length}</span></h1>
        {error && <p className="alert" role="alert">{error}</p>}
        {open.length > 0 ? (
          <TaskList
            tasks={open.map((t) => ({ id: t.id, label: t.text, done: false, meta: taskMeta(t) }))}
            onChange={(id, done) => void setDone(id, done)}
            onDelete={(id) => void dismiss(id)}
          />
        ) : (
          <p className="muted">No open tasks. Add the next thing you need to do.</p>
        )}
        <form className="new-task" onSubmit={(e) => void add(e)}>
          <PlusIcon />
          <input
            aria-label="New task"
            placeholder="New task"
            maxLength={TASK_TEXT_MAX_BYTES}
            value={text}
            onChange={(e) => setText(clipUtf8(e.target.value))}
          />
          {text.trim() !== "" && <button type="submit" className="btn small">Add</button>}
        </form>
        {completed.length > 0 && (
          <section>
            <button type="button" className={"toggle-section" + (expanded ? " open" : "")} aria-expanded={expanded} onClick={() => setExpanded(!expanded)}>
              Completed <span className="count">{completed.length}</span> <ChevronIcon />
            </button>
            {expanded && (
              <TaskList
                className="done-list"
                tasks={completed.map((t) => ({ id: t.id, label: t.text, done: true, meta: t.project }))}
                onChange={(id, done) => void setDone(id, done)}
                onDelete={(id) => void dismiss(id)}
              />
            )}
          </section>
        )}
      </div>
    </div>
  );
}
