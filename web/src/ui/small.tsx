// The small shared components: toggle, source line, evidence line, toast and sheet.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { fillText, T } from "../bridge/texts";
import type { SourceRef } from "../bridge/shapes";

export function Toggle({
  label, on, onChange, title, disabled, compact, icon,
}: {
  label: string; on: boolean; onChange: (on: boolean) => void; title?: string; disabled?: boolean;
  compact?: boolean; icon?: ReactNode;
}) {
  const cls = icon ? "toggle chip-toggle" : compact ? "toggle compact" : "toggle";
  return (
    <button type="button" className={cls} aria-pressed={on} title={title} disabled={disabled} onClick={() => onChange(!on)}>
      {icon}
      <span className={compact && !icon ? "sr-only" : "toggle-label"}>{label}</span>
      {!icon && (
        <span className="track" aria-hidden="true">
          <span className="knob" />
        </span>
      )}
    </button>
  );
}

/** The last non-empty part of a title read as a path (backslashes count as slashes). */
export function lastPart(title: string): string {
  const parts = title.replace(/\\/g, "/").split("/").filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : title;
}

export function SourceChip({ source }: { source: Pick<SourceRef, "kind" | "title" | "updatedAt"> }) {
  const local = source.kind === "local" || source.kind === "repo";
  const tail = local ? T.onThisMac : source.updatedAt ? fillText(T.updated, { when: source.updatedAt }) : "";
  return (
    <div className="source-chip" title={source.title}>
      <span className={"tag" + (local ? " local" : "")}>{source.kind === "call" ? T.yourCall : source.kind}</span>
      <span className="source-name">{lastPart(source.title)}</span>
      {tail && <span className="muted source-when">{tail}</span>}
    </div>
  );
}

export function EvidenceRow({ items, unsure }: { items: string[]; unsure?: string }) {
  return (
    <div className="evidence-row">
      {items.map((t, i) => (
        <span key={i} className="ev-tag">
          {t}
        </span>
      ))}
      {unsure && <span className="ev-tag warn">{fillText(T.unsureAbout, { what: unsure })}</span>}
    </div>
  );
}

export type ToastValue = { text: string; undo?: () => void };

export function Toast({ toast, onDone }: { toast: ToastValue | null; onDone: () => void }) {
  useEffect(() => {
    if (!toast) return;
    const t = setTimeout(onDone, toast.undo ? 8000 : 2200);
    return () => clearTimeout(t);
  }, [toast, onDone]);
  if (!toast) return null;
  return (
    <div className="toast rise" role="status">
      <span>{toast.text}</span>
      {toast.undo && (
        <button
          type="button"
          className="toast-undo"
          onClick={() => {
            toast.undo?.();
            onDone();
          }}
        >
          {T.undo}
        </button>
      )}
    </div>
  );
}

export function useToast() {
  const [toast, setToast] = useState<ToastValue | null>(null);
  const clear = useCallback(() => setToast(null), []);
  return { toast, setToast, clear };
}

/** The focusable controls inside `root`, in tab order. */
function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>("button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])")]
    .filter((el) => !el.hasAttribute("disabled"));
}

/**
 * A sheet over the view: it takes the focus when it opens and keeps Tab inside it; Escape and
 * Back close it (Escape goes no further, so the window stays), and the focus returns to where it was.
 */
export function Sheet({
  title, why, body, evidence = [], unsure, onBack, onApprove,
}: {
  title: string; why?: string; body: string; evidence?: string[]; unsure?: string; onBack: () => void; onApprove: () => void;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    ref.current?.focus();
    return () => {
      if (before?.isConnected) before.focus();
    };
  }, []);
  const keys = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      onBack();
      return;
    }
    if (e.key !== "Tab" || !ref.current) return;
    const all = focusables(ref.current);
    if (all.length === 0) return;
    const at = all.indexOf(document.activeElement as HTMLElement);
    const next = e.shiftKey ? (at <= 0 ? all.length - 1 : at - 1) : at === -1 || at === all.length - 1 ? 0 : at + 1;
    e.preventDefault();
    all[next].focus();
  };
  return (
    <div className="sheet-backdrop" onClick={(e) => e.target === e.currentTarget && onBack()}>
      <div className="sheet" role="dialog" aria-modal="true" aria-label={title} tabIndex={-1} ref={ref} onKeyDown={keys}>
        <h2 className="sheet-title">{title}</h2>
        {why && <p className="sheet-why">{why}</p>}
        <p className="sheet-body">{body}</p>
        <EvidenceRow items={evidence} unsure={unsure} />
        <div className="sheet-actions">
          <button type="button" className="btn" onClick={onBack}>
            {T.back}
          </button>
          <button type="button" className="btn primary" onClick={onApprove}>
            {T.sheetApprove}
          </button>
        </div>
      </div>
    </div>
  );
}
