import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { localDate, TalkMemory } from "./talk";

beforeEach(() => localStorage.clear());
afterEach(() => vi.useRealTimers());

describe("talk memory", () => {
  test("a blank side records nothing; pairs are trimmed", () => {
    TalkMemory.add("why?", "   ");
    TalkMemory.add("  ", "because");
    expect(TalkMemory.get()).toEqual([]);
    TalkMemory.add(" why? ", " because ");
    expect(TalkMemory.get()).toEqual([{ asked: "why?", said: "because" }]);
    expect(localStorage.getItem("korvel.talk." + localDate())).not.toBeNull();
  });

  test("the 13th pair of a day pushes out the first", () => {
    for (let i = 1; i <= 13; i++) TalkMemory.add("q" + i, "a" + i);
    const list = TalkMemory.get();
    expect(list).toHaveLength(12);
    expect(list[0].asked).toBe("q2");
  });

  test("after local midnight: a new day starts empty, and its first pair removes the old day", () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2026, 11, 16, 23, 59));
    TalkMemory.add("late", "night");
    localStorage.setItem("korvel.other", "stays");
    vi.setSystemTime(new Date(2026, 11, 17, 0, 1));
    expect(TalkMemory.get()).toEqual([]);
    TalkMemory.add("early", "morning");
    expect(localStorage.getItem("korvel.talk.2026-12-16")).toBeNull();
    expect(localStorage.getItem("korvel.talk.2026-12-17")).not.toBeNull();
    expect(localStorage.getItem("korvel.other")).toBe("stays");
  });

  test("an entry that is not JSON reads as empty; clear without a key removes every talk entry", () => {
    localStorage.setItem("korvel.talk." + localDate(), "{oops");
    expect(TalkMemory.get()).toEqual([]);
    localStorage.setItem("korvel.talk.2020-01-01", "[]");
    localStorage.setItem("korvel.onboarded", "1");
    TalkMemory.clear();
    expect(Object.keys(localStorage)).toEqual(["korvel.onboarded"]);
  });
});
