// Keeps the keyboard's place in a list when the row that holds the focus leaves it.
import { useCallback, useLayoutEffect, useRef } from "react";

const FOCUSABLE = "button:not([disabled]), [href], input, textarea, select";

type Leaving = { row: HTMLElement; box: HTMLElement; index: number; view: HTMLElement | null };

/** `el`, or its first focusable control. */
function focusTarget(el: Element | undefined): HTMLElement | null {
  if (!(el instanceof HTMLElement)) return null;
  return el.matches(FOCUSABLE) ? el : el.querySelector<HTMLElement>(FOCUSABLE);
}

/**
 * Call the returned function when the row holding the focus (a `.row`) is about to be taken away
 * (a delete confirmed from the keyboard). Once it has left, the focus moves to the row now in its
 * place, else the list's last row, else the list, else the view's scrolling box; never when the
 * user moved the focus elsewhere meanwhile.
 */
export function useRowFocus(): () => void {
  const leaving = useRef<Leaving | null>(null);
  useLayoutEffect(() => {
    const l = leaving.current;
    if (!l || l.row.isConnected) return;
    leaving.current = null;
    if (document.activeElement && document.activeElement !== document.body) return;
    const rows = l.box.isConnected ? [...l.box.children] : [];
    const place = focusTarget(rows[Math.min(l.index, rows.length - 1)]);
    const target = place ?? (l.box.isConnected ? l.box : l.view);
    if (!target) return;
    if (target !== place) target.tabIndex = -1; // a list or a view takes the focus without joining the tab order
    target.focus();
  });
  return useCallback(() => {
    const row = document.activeElement?.closest<HTMLElement>(".row");
    const box = row?.parentElement;
    if (!row || !box) return;
    leaving.current = { row, box, index: [...box.children].indexOf(row), view: row.closest<HTMLElement>(".scroll") };
  }, []);
}
