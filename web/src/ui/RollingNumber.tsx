// A number whose digits roll forwards when it changes.
import { useLayoutEffect, useRef, useState } from "react";

const STRIP = "012345678901234567890"; // two turns and a trailing 0, so every roll goes forwards

/** The number as shown: max(0, n rounded) with US-English grouping. */
export function rollingText(n: number): string {
  return Math.max(0, Math.round(n)).toLocaleString("en-US");
}

/** One digit column. It rolls from c to c + ((new − c) mod 10), then settles on the first turn unseen. */
function Column({ digit, delay }: { digit: number; delay: number }) {
  const [pos, setPos] = useState(digit);
  const [still, setStill] = useState(true);
  const first = useRef(true);
  useLayoutEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    setPos((p) => {
      const step = (digit - (p % 10) + 10) % 10;
      if (step === 0) return p;
      setStill(false);
      return p + step;
    });
  }, [digit]);
  return (
    <span className="roll-col" aria-hidden="true">
      <span
        className={"roll-strip" + (still ? " still" : "")}
        style={{ transform: `translateY(-${(pos * 100) / STRIP.length}%)`, transitionDelay: `${delay}s` }}
        onTransitionEnd={() => {
          setStill(true);
          setPos((p) => p % 10);
        }}
      >
        {[...STRIP].map((d, i) => (
          <span key={i}>{d}</span>
        ))}
      </span>
    </span>
  );
}

export function RollingNumber({ n }: { n: number }) {
  const chars = [...rollingText(n)];
  const digitsRight = (i: number) => chars.slice(i + 1).filter((c) => /\d/.test(c)).length;
  return (
    <span className="rolling">
      <span className="sr-only">{String(n)}</span>
      {chars.map((ch, i) =>
        /\d/.test(ch) ? (
          <Column key={i} digit={Number(ch)} delay={0.03 * digitsRight(i)} />
        ) : (
          <span key={i} aria-hidden="true">
            {ch}
          </span>
        ),
      )}
    </span>
  );
}
