// Fits the quick-ask window to the page: after every change, the page's height goes to
// the application (`field_height`), and the room it answers caps the content (--room).
import { useEffect, type RefObject } from "react";
import { callDirect } from "../../bridge/bridge";

export function measure(content: HTMLElement | null, answer: HTMLElement | null, root: HTMLElement): number {
  if (!content) return root.scrollHeight;
  const hidden = answer ? Math.max(0, answer.scrollHeight - answer.clientHeight) : 0;
  return content.getBoundingClientRect().height + hidden;
}

export function useFitPanel(
  root: RefObject<HTMLElement | null>,
  content: RefObject<HTMLElement | null>,
  answer: RefObject<HTMLElement | null>,
): void {
  useEffect(() => {
    const el = root.current;
    if (!el) return;
    let frame = 0;
    const fit = async () => {
      const n = measure(content.current, answer.current, el);
      if (n <= 0) return;
      try {
        const room = await callDirect("field_height", { height: Math.ceil(n) });
        if (room !== null) el.style.setProperty("--room", Math.floor(room) + "px");
      } catch {
        // the window keeps its size and --room its last value
      }
    };
    const soon = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => void fit());
    };
    const resize = new ResizeObserver(() => void fit());
    resize.observe(el);
    const changes = new MutationObserver(soon);
    changes.observe(el, { subtree: true, childList: true, characterData: true, attributes: true });
    return () => {
      resize.disconnect();
      changes.disconnect();
      cancelAnimationFrame(frame);
    };
  }, [root, content, answer]);
}
