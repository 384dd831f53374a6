import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { ChevronIcon } from "../shared";

export interface PickerOption {
  value: string;
  label: string;
  hint?: string;
}

export function DropdownPicker(p: {
  label: string;
  value: string;
  options: readonly PickerOption[];
  onChange: (v: string) => void;
  placeholder: string;
}) {
  const id = useId();
  const [open, setOpen] = useState(false);
  const [hi, setHi] = useState(0);
  const trigger = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const selected = p.options.findIndex((o) => o.value === p.value);

  const openList = () => {
    setHi(Math.max(0, selected));
    setOpen(true);
  };
  const close = (focusTrigger: boolean) => {
    setOpen(false);
    if (focusTrigger) trigger.current?.focus({ preventScroll: true });
  };
  const choose = (i: number) => {
    p.onChange(p.options[i].value);
    close(true);
  };

  // The list hangs from the trigger's right edge; a trigger near the window's left edge
  // would push it out of the window and cut every option, so it then hangs from the left.
  const [fromLeft, setFromLeft] = useState(false);
  useLayoutEffect(() => {
    if (!open) return setFromLeft(false);
    const box = list.current?.getBoundingClientRect();
    if (box && box.left < 0) setFromLeft(true);
  }, [open]);

  useEffect(() => {
    if (open) list.current?.focus();
  }, [open]);
  useEffect(() => {
    if (!open) return;
    const down = (e: PointerEvent) => {
      const t = e.target as Node;
      if (!trigger.current?.contains(t) && !list.current?.contains(t)) setOpen(false);
    };
    document.addEventListener("pointerdown", down, true);
    return () => document.removeEventListener("pointerdown", down, true);
  }, [open]);

  const triggerKey = (e: KeyboardEvent) => {
    if (!open && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
      e.preventDefault();
      openList();
    }
  };
  const listKey = (e: KeyboardEvent) => {
    const last = p.options.length - 1;
    const moves: Record<string, () => void> = {
      ArrowDown: () => setHi((h) => Math.min(last, h + 1)),
      ArrowUp: () => setHi((h) => Math.max(0, h - 1)),
      Home: () => setHi(0),
      End: () => setHi(last),
      Enter: () => choose(hi),
      " ": () => choose(hi),
      Escape: () => close(true),
      Tab: () => close(true),
    };
    const move = moves[e.key];
    if (!move) return;
    // Escape still travels on to the frame, which hides the window.
    if (e.key !== "Escape") e.preventDefault();
    move();
  };

  const shown = selected >= 0 ? p.options[selected] : undefined;
  return (
    <div className="picker">
      <button
        ref={trigger}
        type="button"
        className="picker-trigger"
        aria-label={p.label}
        aria-haspopup="listbox"
        aria-expanded={open}
        title={shown?.label}
        onClick={() => (open ? close(true) : openList())}
        onKeyDown={triggerKey}
      >
        <span className={shown ? "" : "muted"} dir="auto">{shown?.label ?? p.placeholder}</span>
        <span className={"picker-chevron" + (open ? " open" : "")}><ChevronIcon /></span>
      </button>
      {open && (
        <ul
          ref={list}
          className={"picker-list" + (fromLeft ? " from-left" : "")}
          role="listbox"
          aria-label={p.label}
          tabIndex={-1}
          aria-activedescendant={id + "-" + hi}
          onKeyDown={listKey}
        >
          {p.options.map((o, i) => (
            <li
              key={o.value}
              id={id + "-" + i}
              role="option"
              aria-selected={i === selected}
              className={"picker-option" + (i === hi ? " hi" : "")}
              onPointerEnter={() => setHi(i)}
              onClick={() => choose(i)}
            >
              <b dir="auto" title={o.label}>{o.label}</b>
              {o.hint && <small dir="auto">{o.hint}</small>}
              {i === selected && <span className="picker-check" aria-hidden="true">✓</span>}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
