import { useEffect, useState, useSyncExternalStore } from "react";
import { listenEvent } from "../../bridge/bridge";
import { ready, store } from "../../bridge/store";
import { countNoun, fillText, T } from "../../bridge/texts";
import { DeleteButton, KindIcon, RollingNumber } from "../../ui";
import { clock, dayView, headerDate } from "./day";

/** The day the page shows: a fixed one (the address gave it), or today at every showing. */
export type PageDay = { date: Date; fixed: boolean };

/** What the application tells this page each time it shows its window. */
export const SHOWN_EVENT = "today-shown";

export function TodayPage({ initialDay }: { initialDay: PageDay }) {
  const snapshot = useSyncExternalStore(store.subscribe, store.get);
  const [day, setDay] = useState(initialDay.date);
  const [error, setError] = useState("");
  useEffect(() => {
    void ready();
    // The window is made hidden at start and kept: each showing reads the timeline
    // again, and a page left open across midnight moves on to the new day.
    return listenEvent(SHOWN_EVENT, (shown) => {
      if (shown !== true) return;
      if (!initialDay.fixed) setDay(new Date());
      void store.refreshTimeline();
    });
  }, [initialDay]);

  const view = dayView(snapshot.events, day);

  const forget = async () => {
    setError("");
    const outcome = await store.forgetToday();
    // the page shows the day the application forgot, so page and store agree about it
    if (outcome.ok) setDay(outcome.day);
    else setError(fillText(T.forgetTodayFailed, { why: outcome.error }));
  };

  return (
    <div className="today pane">
      <header className="headerbar">
        <h1 className="today-date">{headerDate(day)}</h1>
      </header>
      <div className="scroll">
        {view.tiles.length > 0 && (
          <>
            <h2 className="section-title">{T.todayKept}</h2>
            <div className="tiles">
              {view.tiles.map((t) => (
                <div key={t.key} className="tile" data-key={t.key}>
                  <span className={"tile-n" + (t.n === 0 ? " muted" : "")}>
                    <RollingNumber n={t.n} />
                  </span>
                  <span className="tile-noun">{countNoun(t.n, t.noun).replace(/^\S+ /, "")}</span>
                </div>
              ))}
            </div>
          </>
        )}
        <p className="kept-no-pixels">{T.keptNoPixels}</p>
        {view.stretches.length === 0 ? (
          <p className="today-nothing">{T.todayNothing}</p>
        ) : (
          <>
            <h2 className="section-title">{T.today}</h2>
            <div className="stretches">
              {view.stretches.map((s, i) => (
                <section key={i} className="stretch">
                  <div className="stretch-head">
                    <b dir="auto" title={s.key ?? undefined}>{s.key ?? T.noProject}</b>
                    <span className="stretch-time">
                      {clock(s.from)}
                      {s.to !== s.from && " to " + clock(s.to)}
                    </span>
                  </div>
                  <div className="stretch-events">
                    {s.events.map((e) => (
                      <span key={e.id} className="stretch-event" data-kind={e.kind} dir="auto">
                        <span className="kind-icon">
                          <KindIcon kind={e.kind} size={13} />
                        </span>
                        {e.kind === "call_start" ? "call start · " + e.text : e.text}
                      </span>
                    ))}
                  </div>
                </section>
              ))}
            </div>
          </>
        )}
        <div className="forget-row">
          <DeleteButton tone="acc" label={T.forgetToday} onConfirm={() => void forget()} />
          <div>
            <b className="forget-title">{T.forgetToday}</b>
            <p className="forget-why">{T.forgetTodayWhy}</p>
            {error && (
              <p className="forget-error" role="alert">
                {error}
              </p>
            )}
          </div>
          <span />
        </div>
        <p className="sr-only" data-testid="kept-line">
          {view.line}
        </p>
      </div>
    </div>
  );
}
