import { useEffect, useState } from "react";
import { ImportJob as JobShape, parseList } from "../../../bridge";
import { callCommand, listenEvent, RollingNumber } from "../shared";
import { IconTile } from "./SettingsGroup";
import { FolderIcon } from "../icons";
import { jobBar, jobLine, jobPercent, readingFiles, type ImportJob } from "./sourceRows";

// When a Cancel of any job row was last pressed, for the whole page: a failed
// import started before it was cancelled, not broken.
let lastCancelAt = 0;
export const cancelledSince = (t: number): boolean => lastCancelAt > t;

// The `index` event carries index_jobs' answer; events are not checked by the bridge, so here.
function jobsOf(payload: unknown): ImportJob[] | null {
  return Array.isArray(payload) ? parseList(JobShape, payload) : null;
}

/** The application's import queue while the calling view is shown. */
export function useImportJobs(): ImportJob[] {
  const [jobs, setJobs] = useState<ImportJob[]>([]);
  useEffect(() => {
    let live = true;
    void callCommand("index_jobs").then((list) => {
      if (live && list) setJobs(list);
    });
    const stop = listenEvent("index", (payload) => {
      const list = jobsOf(payload);
      if (live && list) setJobs(list);
    });
    return () => {
      live = false;
      stop();
    };
  }, []);
  return jobs;
}

/** Reads a failed folder again; a view that follows the import to its end hands in its own. */
const readAgain = (path: string) => void callCommand("refresh_source", { path });

export function ImportJobRow({ job, inset, tryAgain = readAgain }: { job: ImportJob; inset: boolean; tryAgain?: (path: string) => void }) {
  const cancel = () => {
    lastCancelAt = Date.now();
    void callCommand("index_cancel", { path: job.path });
  };
  const bar = jobBar(job);
  return (
    <div className={"row job" + (inset ? " inset" : "")}>
      <IconTile colour="blue" icon={<FolderIcon />} />
      <div className="row-main">
        <b className="row-title" title={job.project}>{job.project}</b>
        <small className="row-line">{jobLine(job)}</small>
        {bar !== null && <progress className="job-bar" aria-label={job.project} max={100} value={bar} />}
      </div>
      <div className="row-end">
        {job.stage === "failed" ? (
          <button type="button" className="btn small" aria-label={"Try again " + job.project} onClick={() => tryAgain(job.path)}>
            Try again
          </button>
        ) : readingFiles(job) ? (
          <span className="job-percent">{jobPercent(job)}%</span>
        ) : job.commits > 0 ? (
          <RollingNumber n={job.commits} />
        ) : null}
        <button type="button" className="btn small" aria-label={"Cancel " + job.project} onClick={cancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}
