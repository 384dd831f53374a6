// The update flow of the whole page: check, install, restart, and the in-call hold.

export type UpdatePhase = "idle" | "checking" | "available" | "current" | "failed" | "downloading" | "ready" | "off";

export interface UpdateSnapshot {
  phase: UpdatePhase;
  version?: string;
  notes?: string;
  /** "off": why this build never checks; "failed": the install's own sentence, if it gave one. */
  message?: string;
  inCall: boolean;
}

export interface FoundUpdate {
  version: string;
  notes: string;
}

/** A build that never checks for updates, and the sentence that says why. */
export interface NoUpdateChecks {
  off: string;
}

/**
 * What the shell offers for updates; check answers the update found, null for none, or
 * that this build does not check at all. Failures reject with the shell's sentence.
 */
export interface Updater {
  inShell(): boolean;
  check(): Promise<FoundUpdate | NoUpdateChecks | null>;
  install(): Promise<void>;
  restart(): Promise<void>;
}

function sentenceOf(e: unknown): string | undefined {
  const text = e instanceof Error ? e.message : typeof e === "string" ? e : "";
  return text.trim() ? text : undefined;
}

export class UpdateState {
  private snap: UpdateSnapshot = { phase: "idle", inCall: false };
  private held: FoundUpdate | null = null;
  private subs = new Set<() => void>();

  constructor(private readonly updater: Updater) {}

  get(): UpdateSnapshot {
    return this.snap;
  }

  subscribe(fn: () => void): () => void {
    this.subs.add(fn);
    return () => this.subs.delete(fn);
  }

  private set(change: Partial<UpdateSnapshot>): void {
    this.snap = { ...this.snap, ...change };
    for (const fn of [...this.subs]) fn();
  }

  async check(): Promise<void> {
    if (!this.updater.inShell()) return;
    if (["checking", "downloading", "ready", "off"].includes(this.snap.phase)) return;
    this.set({ phase: "checking", version: undefined, notes: undefined, message: undefined });
    try {
      const found = await this.updater.check();
      if (found && "off" in found) {
        this.held = null;
        this.set({ phase: "off", message: found.off });
        return;
      }
      this.held = found;
      this.set(found ? { phase: "available", version: found.version, notes: found.notes } : { phase: "current" });
    } catch {
      this.set({ phase: "failed" });
    }
  }

  async install(): Promise<void> {
    if (!this.held || this.snap.phase !== "available") return;
    this.set({ phase: "downloading" });
    try {
      await this.updater.install();
      this.set({ phase: "ready" });
    } catch (e) {
      this.set({ phase: "failed", message: sentenceOf(e) });
    }
  }

  async restart(): Promise<void> {
    if (this.snap.phase !== "ready" || this.snap.inCall) return;
    await this.updater.restart().catch(() => {
      // a refused restart leaves the update ready for the next try
    });
  }

  setInCall(inCall: boolean): void {
    this.set({ inCall });
  }
}

export function updateLine(s: UpdateSnapshot): string {
  switch (s.phase) {
    case "checking":
      return "Checking…";
    case "current":
      return "Korvel is up to date.";
    case "failed":
      return s.message ?? "Couldn't check for updates. Try again later.";
    case "off":
      return s.message ?? "";
    case "available":
      return "Korvel " + s.version + " is available.";
    case "downloading":
      return "Downloading…";
    case "ready":
      return s.inCall ? "Restart after your call to finish updating." : "Korvel " + s.version + " is ready.";
    default:
      return "";
  }
}
