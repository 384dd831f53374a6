// What the user asked and was told today, kept in page storage under one key per local day.

export type Talk = { asked: string; said: string };

const PREFIX = "korvel.talk.";
const KEEP = 12;

function pad(n: number): string {
  return String(n).padStart(2, "0");
}

/** yyyy-mm-dd of the local calendar day. */
export function localDate(d: Date = new Date()): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

function todayKey(): string {
  return PREFIX + localDate();
}

function isTalk(v: unknown): v is Talk {
  return typeof v === "object" && v !== null && typeof (v as Talk).asked === "string" && typeof (v as Talk).said === "string";
}

export const TalkMemory = {
  /** Today's pairs, oldest first; nothing stored or unreadable gives an empty list. */
  get(): Talk[] {
    try {
      const raw = localStorage.getItem(todayKey());
      const list: unknown = raw === null ? [] : JSON.parse(raw);
      return Array.isArray(list) ? list.filter(isTalk) : [];
    } catch {
      return []; // storage that cannot be read behaves as empty
    }
  },

  /** Records a pair (both trimmed); a blank side records nothing. Keeps the last 12 of today. */
  add(asked: string, said: string): void {
    const a = asked.trim();
    const s = said.trim();
    if (a === "" || s === "") return;
    const key = todayKey();
    TalkMemory.clear(key);
    const list = [...TalkMemory.get(), { asked: a, said: s }].slice(-KEEP);
    try {
      localStorage.setItem(key, JSON.stringify(list));
    } catch {
      // storage that cannot be written keeps nothing; the next ask simply has less context
    }
  },

  /** Removes every talk entry except `keep` (every one when no key is given). */
  clear(keep?: string): void {
    try {
      for (let i = localStorage.length - 1; i >= 0; i--) {
        const k = localStorage.key(i);
        if (k !== null && k.startsWith(PREFIX) && k !== keep) localStorage.removeItem(k);
      }
    } catch {
      // unusable storage: nothing to clear
    }
  },
};
