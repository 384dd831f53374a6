import { useEffect, useRef, useState } from "react";

/** One bold line cut with an ellipsis; a text that does not fit shows whole in a
 *  tooltip after the pointer rests on it for 350 ms. */
export function ClippedText({ text }: { text: string }) {
  const ref = useRef<HTMLSpanElement>(null);
  const timer = useRef<number | undefined>(undefined);
  const [tip, setTip] = useState(false);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const enter = () => {
    const el = ref.current;
    if (!el || el.scrollWidth <= el.clientWidth) return;
    window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setTip(true), 350);
  };
  const leave = () => {
    window.clearTimeout(timer.current);
    setTip(false);
  };
  return (
    <span className="clipped" onPointerEnter={enter} onPointerLeave={leave}>
      <span ref={ref} className="clipped-text" dir="auto">{text}</span>
      {tip && <span role="tooltip" aria-hidden="true" className="clipped-tip" dir="auto">{text}</span>}
    </span>
  );
}
