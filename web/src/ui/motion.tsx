// Motion presets of the pages, as CSS transitions and keyframes (see components.css).
import type { ReactNode } from "react";

/** True when the system asks for reduced motion. */
export function reducedMotion(): boolean {
  return typeof window !== "undefined" && window.matchMedia?.("(prefers-reduced-motion: reduce)").matches === true;
}

/** The presets, as CSS timing: springs approximated by easing curves of the same duration. */
export const motionPresets = {
  get reduce() {
    return reducedMotion();
  },
  spring: "0.3s cubic-bezier(0.22, 1, 0.36, 1)",
  springy: "0.3s cubic-bezier(0.34, 1.4, 0.64, 1)",
  reduced: "0.18s ease-out",
  rise: "rise",
  slideOut: "slide-out",
  sheetIn: "sheet-in",
};

/** A block that enters by rising 6 px into place. */
export function Rise({ children, className }: { children?: ReactNode; className?: string }) {
  return <div className={"rise" + (className ? " " + className : "")}>{children}</div>;
}

/** mm:ss of a duration in milliseconds; minutes are not wrapped into hours. */
export function formatClock(ms: number): string {
  const t = Math.max(0, Math.floor(ms / 1000));
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(Math.floor(t / 60))}:${two(t % 60)}`;
}
