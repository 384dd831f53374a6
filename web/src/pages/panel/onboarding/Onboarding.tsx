import { useState } from "react";
import type { SourceStats } from "../../../bridge";
import { AppMark, callCommand, pickFolder, store } from "../shared";
import { ArrowLeftIcon, CheckIcon } from "../icons";
import { ImportJobRow, cancelledSince, useImportJobs } from "../blocks/ImportJobRow";
import { countsLine } from "../blocks/sourceRows";
import { SIGN_IN_TEXT, SignInForm } from "../blocks/SignInForm";
import { FolderArt } from "./FolderArt";
import {
  checkedLine, usePermissions, type Permission, PERMISSION_ROWS, permissionLine, RELAUNCH_HINT, rowAction, rowAllowed,
} from "../blocks/permissions";

function Steps({ step, onBack }: { step: number; onBack: () => void }) {
  return (
    <div className="steps">
      <div className="step-marks" aria-hidden="true">
        {[0, 1, 2, 3].map((i) => (
          <span key={i} className={"step-mark" + (i === step ? " now" : i < step ? " past" : "")} />
        ))}
      </div>
      {step > 0 && (
        <button type="button" className="btn quiet small" onClick={onBack}>
          <ArrowLeftIcon /> Back
        </button>
      )}
    </div>
  );
}

function PermissionStep({ onContinue }: { onContinue: () => void }) {
  const { perms, relaunch, error, ask, asking, checked } = usePermissions();
  return (
    <>
      <h1>It needs to hear the call.</h1>
      <div className="perm-rows">
        {PERMISSION_ROWS.map((row) => {
          const state: Permission = perms[row.which];
          return (
            <div key={row.which} className="row">
              <div className="row-main">
                <b>{row.name}</b>
                <small className="row-line">{permissionLine(row, state, perms)}</small>
                {state !== "not_asked" && !rowAllowed(row, state, perms) && checked[row.which] && (
                  <small className="row-line muted" role="status">{checkedLine(checked[row.which]!)}</small>
                )}
              </div>
              <div className="row-end">
                {rowAllowed(row, state, perms) ? (
                  <span className="allowed"><CheckIcon /> Allowed</span>
                ) : (
                  <button type="button" className="btn small" disabled={asking === row.which} onClick={() => void ask(row.which)}>
                    {asking === row.which ? "Checking…" : rowAction(state)}
                  </button>
                )}
              </div>
            </div>
          );
        })}
      </div>
      {relaunch && <p className="small muted">{RELAUNCH_HINT}</p>}
      {error && <p className="alert" role="alert">{error}</p>}
      <button type="button" className="btn primary big" onClick={onContinue}>Continue</button>
    </>
  );
}

function FolderStep({ onContinue }: { onContinue: () => void }) {
  const jobs = useImportJobs();
  const [note, setNote] = useState<string | null>(null);
  // The note follows an import to its end: the first one, and a failed one read again from its row.
  const follow = async (read: () => Promise<SourceStats | undefined>) => {
    setNote("Indexing");
    const t = Date.now();
    const a = await read();
    if (a === undefined) {
      setNote(cancelledSince(t) ? "Stopped reading that folder." : "Could not read that folder.");
      return;
    }
    await Promise.all([store.refreshTimeline(), store.refreshPromises()]);
    setNote(countsLine(a));
  };
  const choose = async () => {
    const path = await pickFolder();
    if (path) await follow(() => callCommand("add_project", { path }));
  };
  const tryAgain = (path: string) => void follow(() => callCommand("refresh_source", { path }));
  return (
    <>
      <h1>Give it something to know.</h1>
      <p>A repo, a folder of repos, or a folder of docs such as a Notion export. You can add more later.</p>
      <div className="folder-pick">
        <FolderArt open={note !== null} label="Add a folder or repo" onClick={() => void choose()} />
        <div>
          <b>Add a folder or repo</b>
          <p className="small muted" role="status">{note ?? "Indexed on this computer. Relevant excerpts may be sent for answers and checks."}</p>
        </div>
      </div>
      <div className="group-box">
        {jobs.map((j) => (
          <ImportJobRow key={j.path} job={j} inset={false} tryAgain={tryAgain} />
        ))}
      </div>
      <button type="button" className="btn primary big" onClick={onContinue}>Continue</button>
    </>
  );
}

export function Onboarding({ onFinish }: { onFinish: () => void }) {
  const [step, setStep] = useState(0);
  const next = () => setStep((s) => Math.min(3, s + 1));

  return (
    <div className="view onboarding">
      <Steps step={step} onBack={() => setStep((s) => Math.max(0, s - 1))} />
      <div className="onb-body">
        <div hidden={step !== 0}>
            <AppMark size={54} />
            <h1>Korvel makes this computer able to answer for your work.</h1>
            <p>Your work, calls and promises in one place. Korvel listens when you start a call, but never joins or speaks. Live audio goes to the answering service; your selected folders are indexed on this computer.</p>
            <button type="button" className="btn primary big" onClick={next}>Continue</button>
        </div>
        <div hidden={step !== 1}><PermissionStep onContinue={next} /></div>
        <div hidden={step !== 2}><FolderStep onContinue={next} /></div>
        <div hidden={step !== 3}>
            <h1>Sign in to Korvel</h1>
            <p>{SIGN_IN_TEXT}</p>
            <SignInForm onSignedIn={onFinish} />
            <button type="button" className="btn quiet" onClick={onFinish}>Skip for now</button>
        </div>
      </div>
    </div>
  );
}
