import { describe, expect, test } from "vitest";
import { orbGrid, OrbMotion } from "./orb";
import { formatClock } from "./motion";
import { rollingText } from "./RollingNumber";
import { lastPart } from "./small";

describe("shared components' arithmetic", () => {
  test.each([
    [2, 3, 5],
    [7, 7, 37],
    [9, 9, 69],
  ])("an orb of %i dots draws a %i-grid of %i dots (corners rounded off)", (dots, c, n) => {
    const g = orbGrid(dots);
    expect(g.c).toBe(c);
    expect(g.cells).toHaveLength(n);
  });

  test("switching state cross-fades: the old weight falls by 16 % per 60 Hz frame; the scale springs", () => {
    const m = new OrbMotion("idle");
    m.state = "thinking";
    m.step(1 / 60);
    expect(m.weights.idle).toBeCloseTo(0.84, 5);
    expect(m.weights.thinking).toBeCloseTo(0.16, 5);
    for (let i = 0; i < 120; i++) m.step(1 / 60);
    expect(m.s).toBeCloseTo(0.92, 2);
    const before = m.T;
    m.step(5); // a stalled page does not jump
    expect(m.T - before).toBeCloseTo(0.05, 10);
  });

  test.each([
    [59999, "00:59"],
    [-5, "00:00"],
    [6_000_000, "100:00"],
  ])("formatClock(%i) is %s", (ms, want) => expect(formatClock(ms)).toBe(want));

  test.each([
    [1234, "1,234"],
    [-3, "0"],
    [9.6, "10"],
  ])("rolling number %d shows %s", (n, want) => expect(rollingText(n)).toBe(want));

  test.each([
    ["/home/me/notes/plan.md", "plan.md"],
    ["C:\\work\\deck.pptx", "deck.pptx"],
    ["folder/", "folder"],
    ["Weekly sync", "Weekly sync"],
  ])("source title %s shows %s", (title, want) => expect(lastPart(title)).toBe(want));
});
