// What the today page works out from the store's events.
import { countNoun, fillText, T } from "../../bridge/texts";
import { kept, sameLocalDay, sessions, type Kept, type Stretch } from "../../bridge/store";
import type { TimelineEvent } from "../../bridge/shapes";

export type Tile = { key: keyof Kept; n: number; noun: string };

export type DayView = { events: TimelineEvent[]; counts: Kept; stretches: Stretch[]; tiles: Tile[]; line: string };

/** The day's events (store order), its counts, stretches, tiles and the screen-reader line. */
export function dayView(all: TimelineEvent[], day: Date): DayView {
  const events = all.filter((e) => sameLocalDay(e.ts, day));
  const counts = kept(events);
  const four: Tile[] = [
    { key: "calls", n: counts.calls, noun: T.nounCall },
    { key: "titles", n: counts.titles, noun: T.nounTitle },
    { key: "files", n: counts.files, noun: T.nounFile },
    { key: "commits", n: counts.commits, noun: T.nounCommit },
  ];
  const tiles = four.some((t) => t.n > 0)
    ? [...four.filter((t) => t.n > 0), { key: "screenshots" as const, n: counts.screenshots, noun: T.nounScreenshot }]
    : [];
  const line = fillText(T.keptLine, {
    calls: countNoun(counts.calls, T.nounCall),
    titles: countNoun(counts.titles, T.nounTitle),
    files: countNoun(counts.files, T.nounFile),
    commits: countNoun(counts.commits, T.nounCommit),
    screenshots: countNoun(counts.screenshots, T.nounScreenshot),
  });
  return { events, counts, stretches: sessions(events), tiles, line };
}

/** hh:mm on the 24-hour clock, local time. */
export function clock(ts: string): string {
  const d = new Date(ts);
  return `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
}

/** The header's date: weekday, day number and month written out, in the user's locale. */
export function headerDate(day: Date): string {
  return day.toLocaleDateString(undefined, { weekday: "long", day: "numeric", month: "long" });
}
