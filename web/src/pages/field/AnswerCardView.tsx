import { useEffect, useState } from "react";
import { isOpenable, openLink } from "../../bridge/bridge";
import type { AnswerCard } from "../../bridge/shapes";
import { fillText, T } from "../../bridge/texts";
import { MatrixOrb, SourceChip } from "../../ui";
import { dueText, type Filed } from "./ask";

/** The thinking orb and a text: the agent's step, else "Thinking…", "Still looking" after 3 s. */
export function WaitingLine({ step = "" }: { step?: string }) {
  const [long, setLong] = useState(false);
  useEffect(() => {
    const t = setTimeout(() => setLong(true), 3000);
    return () => clearTimeout(t);
  }, []);
  return (
    <div className="waiting" role="status">
      <span className="orb-box big">
        <MatrixOrb state="thinking" size={42} dots={9} />
      </span>
      <span className="waiting-text">{step || (long ? T.stillLooking : T.thinking)}</span>
    </div>
  );
}

/** One answer: confidence dot and topic, sentences with numbered refs, sources, and Open. */
export function AnswerCardView({ card }: { card: AnswerCard }) {
  const unsure = card.confidence === "unsure";
  const numbers = new Map<string, number>();
  for (const s of card.sentences) for (const r of s.refs) if (!numbers.has(r)) numbers.set(r, numbers.size + 1);
  const sources = card.sources.filter((s, i) => card.sources.findIndex((o) => o.ref === s.ref) === i);
  const openable = card.sources.find((s) => isOpenable(s.ref));

  return (
    <article className="answer-card">
      <header className="answer-head">
        <span className={"conf-dot " + (card.status === "fetching" ? "fetching" : card.confidence)} data-confidence={card.confidence} />
        <span className="answer-topic" dir="auto">{card.topic}</span>
      </header>
      {card.status === "fetching" ? (
        <WaitingLine />
      ) : card.sentences.length === 0 ? (
        <p className="answer-line">
          {unsure && <span className="not-sure">{T.notSure} </span>}
          {card.answer}
        </p>
      ) : (
        card.sentences.map((s, i) => (
          <p key={i} className="answer-line">
            {i === 0 && unsure && <span className="not-sure">{T.notSure} </span>}
            {s.text}
            {s.refs.length > 0 && (
              <span className="ref-marker" title={s.refs.join(" ")}>
                {s.refs.map((r) => numbers.get(r)).join(" ")}
              </span>
            )}
          </p>
        ))
      )}
      {sources.length > 0 && (
        <details className="sources">
          <summary>
            {sources.length} {sources.length === 1 ? "source" : "sources"}
          </summary>
          {sources.map((s) => (
            <SourceChip key={s.ref} source={s} />
          ))}
          {card.how?.checkedBy && <p className="checked">Checked against the cited sources.</p>}
        </details>
      )}
      {openable && (
        <div className="answer-actions">
          <button type="button" className="btn small quiet" onClick={() => void openLink(openable.ref)}>
            {T.open}
          </button>
        </div>
      )}
    </article>
  );
}

export function FiledChip({ filed }: { filed: Filed }) {
  return (
    <p className="owed-chip" role="status">
      {filed.dueAt
        ? fillText(T.owedChipDue, { text: filed.text, when: dueText(filed.dueAt) })
        : fillText(T.owedChip, { text: filed.text })}
    </p>
  );
}
