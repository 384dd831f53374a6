import { useEffect, useRef } from "react";
import { orbBrightness, orbGrid, OrbMotion, ORB_STATES, type OrbState } from "./orb";
import { reducedMotion } from "./motion";

export type { OrbState };

/** A dot-matrix orb that breathes (idle), ripples (listening) or swirls (thinking). */
export function MatrixOrb({ state, size = 26, dots = 7 }: { state: OrbState; size?: number; dots?: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const motion = useRef<OrbMotion | null>(null);
  const redraw = useRef<() => void>(() => {});

  useEffect(() => {
    const el = canvas.current;
    const ctx = el?.getContext("2d");
    if (!el || !ctx) return; // no 2D context: the orb keeps its place and draws nothing
    const ratio = Math.min(4, window.devicePixelRatio || 1);
    el.width = Math.round(size * ratio);
    el.height = Math.round(size * ratio);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    const colour = getComputedStyle(el).color || "#3FA6AD";
    const { c, l, cells } = orbGrid(dots);
    const u = (0.74 * size) / (c - 1);
    const d = 0.6 * u;
    const mid = size / 2;
    const m = (motion.current = new OrbMotion(motion.current?.state ?? state));

    const draw = () => {
      ctx.clearRect(0, 0, size, size);
      ctx.fillStyle = colour;
      for (const cell of cells) {
        let b = 0;
        for (const st of ORB_STATES) if (m.weights[st] >= 0.001) b += m.weights[st] * orbBrightness(st, cell, m.T, m.L);
        const radius = d * Math.exp(-1.7 * cell.m * cell.m) * Math.min(1, Math.max(0, b)) * m.s;
        if (radius < 0.5 / ratio) continue;
        ctx.beginPath();
        ctx.arc(mid + (cell.k - l) * u * m.s, mid + (cell.r - l) * u * m.s, radius, 0, Math.PI * 2);
        ctx.fill();
      }
    };

    if (reducedMotion()) {
      redraw.current = () => {
        m.still();
        draw();
      };
      redraw.current();
      return () => void (redraw.current = () => {});
    }
    let frame = 0;
    let last = performance.now();
    const tick = (now: number) => {
      m.step((now - last) / 1000);
      last = now;
      draw();
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    redraw.current = () => {};
    return () => cancelAnimationFrame(frame);
    // the state is read through the motion object; only size and dots restart the drawing
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [size, dots]);

  useEffect(() => {
    if (motion.current) motion.current.state = state;
    redraw.current();
  }, [state]);

  return (
    <canvas
      ref={canvas}
      className="orb"
      aria-hidden="true"
      data-state={state}
      style={{ width: size, height: size, display: "block" }}
    />
  );
}
