// A destructive button that asks for confirmation in place and plays back what happened.
import { useEffect, useRef, useState } from "react";
import { T } from "../bridge/texts";
import { CheckIcon, CrossIcon } from "./icons";

/** How long the button shows its deleted state; lists refresh after a confirmed delete this late. */
export const DELETED_HOLD_MS = 1400;
const KEPT_HOLD_MS = 600;

type Phase = "idle" | "deleted" | "kept";

export function DeleteButton({
  onConfirm,
  label,
  tone = "bad",
  reveal = false,
}: {
  onConfirm: () => void;
  label: string;
  tone?: "bad" | "acc";
  reveal?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const [phase, setPhase] = useState<Phase>("idle");
  const [said, setSaid] = useState("");
  const main = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (phase === "idle") return;
    const t = setTimeout(() => setPhase("idle"), phase === "deleted" ? DELETED_HOLD_MS : KEPT_HOLD_MS);
    return () => clearTimeout(t);
  }, [phase]);

  const close = (next: Phase) => {
    setOpen(false);
    setPhase(next);
    setSaid(next === "deleted" ? T.deleted : T.kept);
    main.current?.focus();
  };
  const confirm = () => {
    close("deleted");
    onConfirm();
  };

  return (
    <span
      className={`delete-btn tone-${tone}${open ? " open" : ""}${reveal ? " reveal" : ""}`}
      data-phase={phase}
      onKeyDown={(e) => {
        // the key is not consumed: the page's own Escape handling runs as well
        if (e.key === "Escape" && open) close("kept");
      }}
    >
      <button
        ref={main}
        type="button"
        className="delete-main"
        aria-label={label}
        aria-expanded={open}
        onClick={() => {
          if (open) close("kept");
          else {
            setOpen(true);
            setPhase("idle");
          }
        }}
      >
        <svg className="delete-bin" width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor"
          strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
          <path className="bin-lid" d="M4 6h16M9 6V4h6v2" />
          <path className="bin-body" d="M6 6l1 14h10l1-14" />
        </svg>
        <svg className="delete-done" width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor"
          strokeWidth="2.5" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
          <path pathLength="1" d="M5 12.5l4.5 4.5L19 7" />
        </svg>
      </button>
      <span className="delete-choices" aria-hidden={!open}>
        <button type="button" className="delete-yes" aria-label={T.yesDelete} tabIndex={open ? 0 : -1} onClick={confirm}>
          <CheckIcon />
        </button>
        <button type="button" className="delete-no" aria-label={T.keepIt} tabIndex={open ? 0 : -1} onClick={() => close("kept")}>
          <CrossIcon />
        </button>
      </span>
      <span className="sr-only" role="status" aria-live="polite">
        {said}
      </span>
    </span>
  );
}
