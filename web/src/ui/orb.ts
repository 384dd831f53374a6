// The arithmetic of the dot-matrix orb, kept apart from the canvas so it can be tested.

export type OrbState = "idle" | "listening" | "thinking";
export const ORB_STATES: OrbState[] = ["idle", "listening", "thinking"];
export const ORB_TARGET: Record<OrbState, number> = { idle: 0.88, listening: 1, thinking: 0.92 };

const BLOBS = [
  [0.62, 2.2, 0, 0.42],
  [0.4, -1.7, 2.1, 0.36],
  [0.8, 1.15, 4, 0.34],
] as const;

export type Dot = { k: number; r: number; x: number; y: number; m: number };

/** The dots of a grid of `dots` per side (at least 3), without those outside the rounded square. */
export function orbGrid(dots: number): { c: number; l: number; cells: Dot[] } {
  const c = Math.max(3, Math.round(dots));
  const l = (c - 1) / 2;
  const cells: Dot[] = [];
  for (let r = 0; r < c; r++)
    for (let k = 0; k < c; k++) {
      const x = (k - l) / l;
      const y = (r - l) / l;
      const m = Math.sqrt(x * x + y * y);
      if (m <= 1.12) cells.push({ k, r, x, y, m });
    }
  return { c, l, cells };
}

/** The synthetic voice level at time T. */
export function orbLevel(T: number): number {
  const p = 0.5 + 0.5 * Math.sin(0.62 * T + 0.4);
  const q = 0.5 + 0.5 * Math.sin(1.9 * T + 1.1);
  return 0.22 + 0.78 * (0.45 + 0.55 * p) * q;
}

/** The brightness of one dot in one state. */
export function orbBrightness(state: OrbState, d: Dot, T: number, L: number): number {
  if (state === "idle") return 0.62 + 0.12 * Math.sin(1.05 * T - 2.4 * d.m);
  if (state === "listening") return 0.32 + L * (0.34 + 0.38 * (0.5 + 0.5 * Math.sin(4.2 * d.m - 3 * T)));
  let sum = 0;
  for (const [R, speed, phase, S] of BLOBS) {
    const a = T * speed + phase;
    const dx = d.x - R * Math.cos(a);
    const dy = d.y - R * Math.sin(a);
    sum += Math.exp(-(dx * dx + dy * dy) / (S * S));
  }
  return 0.26 + 0.8 * Math.min(1, sum);
}

/** The running state of one orb: time, level, weights, scale and its velocity. */
export class OrbMotion {
  T = 0;
  L = 0;
  weights: Record<OrbState, number>;
  s: number;
  v = 0;
  constructor(public state: OrbState) {
    this.weights = { idle: 0, listening: 0, thinking: 0 };
    this.weights[state] = 1;
    this.s = ORB_TARGET[state];
  }
  /** One animation frame of dt seconds (capped at 0.05). */
  step(dtIn: number): void {
    const dt = Math.min(0.05, Math.max(0, dtIn));
    this.T += dt;
    const P = orbLevel(this.T);
    const alpha = P > this.L ? 0.22 : 0.08;
    this.L += (P - this.L) * (1 - Math.pow(1 - alpha, 60 * dt));
    const f = 1 - Math.pow(0.84, 60 * dt);
    for (const st of ORB_STATES) this.weights[st] += ((st === this.state ? 1 : 0) - this.weights[st]) * f;
    this.v += (-180 * (this.s - ORB_TARGET[this.state]) - 26 * this.v) * dt;
    this.s += this.v * dt;
  }
  /** The still frame of reduced motion. */
  still(): void {
    this.T = 0;
    this.L = orbLevel(0);
    for (const st of ORB_STATES) this.weights[st] = st === this.state ? 1 : 0;
    this.s = ORB_TARGET[this.state];
  }
}
