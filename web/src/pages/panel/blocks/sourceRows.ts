// Pure rules of the Sources group: path shortening, nesting and import-job lines.
import type { ImportJob, SourceItem } from "../../../bridge";

export type { ImportJob, SourceItem };

export function middleShorten(text: string, max = 38): string {
  const chars = [...text];
  if (chars.length <= max) return text;
  return chars.slice(0, 18).join("") + "…" + chars.slice(-18).join("");
}

/** A job not shown in place of a source is inset when it lies inside another job's or a source's folder. */
export function jobInset(job: ImportJob, jobs: readonly ImportJob[], sources: readonly SourceItem[]): boolean {
  const outer = [...jobs.filter((j) => j !== job).map((j) => j.path), ...sources.map((s) => s.id)];
  return outer.some((p) => job.path.startsWith(p + "/"));
}

const STAGE_LABELS: Record<string, string> = {
  queued: "Waiting its turn",
  files: "Reading the files",
  names: "Learning the names",
  history: "Reading the history",
  agents: "Reading your agent sessions",
  done: "Done",
  failed: "Could not finish reading",
};

export function stageLabel(stage: string): string {
  return STAGE_LABELS[stage] ?? "";
}

export function readingFiles(job: ImportJob): boolean {
  return job.stage === "files" && job.total > 0;
}

export function jobPercent(job: ImportJob): number {
  return job.total === 0 ? 0 : Math.floor((job.done / job.total) * 100);
}

export function jobLine(job: ImportJob, locale?: string): string {
  let line = stageLabel(job.stage);
  if (job.stage === "failed" && job.error) line += " · " + job.error;
  if (readingFiles(job)) {
    const n = (v: number) => v.toLocaleString(locale);
    line += " · " + n(job.done) + " of " + n(job.total);
  }
  return line;
}

/** The progress bar's value, or null when a failed job shows no bar. */
export function jobBar(job: ImportJob): number | null {
  if (job.stage === "failed") return null;
  if (job.stage === "queued") return 0;
  return readingFiles(job) ? jobPercent(job) : 100;
}

export function countsLine(a: { files: number; commits: number; notes: number }): string {
  return a.files + " files, " + a.commits + " commits, " + a.notes + " notes";
}

/** Why a rename makes no call: null when it should be sent. */
export function renameRefusal(name: string, source: SourceItem, sources: readonly SourceItem[]): "same" | "taken" | null {
  if (name === "" || name === source.title) return "same";
  return sources.some((s) => s.id !== source.id && s.title === name) ? "taken" : null;
}
