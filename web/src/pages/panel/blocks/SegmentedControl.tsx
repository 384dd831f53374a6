import { useLayoutEffect, useRef, useState } from "react";

export interface Option<V extends string> {
  value: V;
  label: string;
}

/** A row of buttons with a thumb that slides to the selected one. Pressing a button
 *  reports its value, also when it is already selected. */
export function SegmentedControl<V extends string>(p: {
  label: string;
  value: V;
  options: readonly Option<V>[];
  onChange: (v: V) => void;
  role?: "group" | "tablist";
}) {
  const role = p.role ?? "group";
  const box = useRef<HTMLDivElement>(null);
  const [thumb, setThumb] = useState<{ left: number; width: number } | null>(null);
  useLayoutEffect(() => {
    const el = box.current?.querySelector<HTMLElement>("[data-selected=true]");
    setThumb(el ? { left: el.offsetLeft, width: el.offsetWidth } : null);
  }, [p.value, p.options]);
  return (
    <div ref={box} className="seg" role={role} aria-label={p.label}>
      {thumb && <span className="seg-thumb" style={{ transform: `translateX(${thumb.left}px)`, width: thumb.width }} />}
      {p.options.map((o) => {
        const on = o.value === p.value;
        const state = role === "tablist" ? { role: "tab", "aria-selected": on } : { "aria-pressed": on };
        return (
          <button key={o.value} type="button" className="seg-btn" data-selected={on} {...state} onClick={() => p.onChange(o.value)}>
            {o.label}
          </button>
        );
      })}
    </div>
  );
}
