import "./calls.css";
import { useEffect, useState } from "react";
import { callCommand, callDirect, errorText, type CaptureSource as Source, type SourceProject } from "../../../bridge";
import { Toggle } from "../shared";
import { BackIcon } from "../shared";
import { DropdownPicker } from "../blocks/DropdownPicker";
import { storeProblem } from "../blocks/storeProblem";
import { readKey, writeKey } from "../pageStorage";
import { DISCLOSURE } from "./liveState";
import { NO_KEY, NOT_READY, type LiveCallController } from "./controller";

const ALL = "__all_sources__";

// "macOS" in the hints reads as the Linux equivalent: the system's picker.
const HINTS: Record<string, string> = {
  tab: "Korvel follows the meeting tab. Other tabs aren't recorded or read.",
  window: "Captures this window and its audio. A browser window includes its visible tab",
  screen: "Captures everything visible on this display",
  app: "Captures windows from this app",
};
const NO_SOURCE_HINT = "Use the system picker to choose exactly what Korvel sees";

/** What keeps "Start call" disabled, said so the user knows what to do; empty when it can start. */
export function startBlocker(s: {
  choosing: boolean; source: boolean; micOnly: boolean; needsProject: boolean; video: boolean; keep: boolean;
}): string {
  if (s.choosing) return ""; // the system picker is open: its own step
  if (s.needsProject) return "Choose a work context to start the call.";
  if (!s.source && !s.micOnly) return "Choose a screen, window or app, or Microphone only, to start the call.";
  if (s.video && (s.micOnly || !s.keep)) return "A video needs a screen source and a kept call. Turn off Save a video recording to start.";
  return "";
}

export function CallSetup({ call, openSettings }: { call: LiveCallController; openSettings: () => void }) {
  const s = call.state;
  const [source, setSource] = useState<Source | undefined>();
  const [projects, setProjects] = useState<SourceProject[]>([]);
  const [project, setProject] = useState("");
  const [choosing, setChoosing] = useState(false);
  const [micOnly, setMicOnly] = useState(false);
  const [video, setVideo] = useState(false);
  const [error, setError] = useState("");

  const readSource = async () => setSource(await callCommand("capture_source"));
  useEffect(() => {
    void readSource();
    void callCommand("source_projects").then((v) => {
      const list = v ?? [];
      setProjects(list);
      const stored = readKey("korvel.call.project");
      if (stored === ALL || list.some((p) => p.path === stored)) setProject(stored!);
      else if (list.length === 1) setProject(list[0].path);
    });
  }, []);
  // A start refused because the store cannot be read (no network for its first download) is
  // no matter of permissions: the store's own sentence offers no settings.
  const [storeError, setStoreError] = useState<string | undefined>();
  useEffect(() => {
    if (!s.error) return;
    void readSource();
    let live = true;
    if (s.error !== NOT_READY && s.error !== NO_KEY) void storeProblem().then((p) => live && setStoreError(p));
    return () => {
      live = false;
    };
  }, [s.error]);

  const choose = async () => {
    setError("");
    setChoosing(true);
    try {
      const picked = await callDirect("capture_choose");
      if (picked) {
        setSource(picked);
        setMicOnly(false);
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setChoosing(false);
    }
  };
  const canRecord = !!source && !micOnly && s.keep;
  const needsProject = projects.length > 0 && !project;
  const startDisabled = choosing || (!source && !micOnly) || needsProject || (video && (micOnly || !s.keep));
  const blocker = startBlocker({ choosing, source: !!source, micOnly, needsProject, video, keep: s.keep });
  const chosen = projects.find((p) => p.path === project);

  return (
    <div className="view call-setup">
      <header className="headerbar">
        <button type="button" className="icon-btn" aria-label="Back" onClick={call.finish}><BackIcon /></button>
      </header>
      <div className="scroll">
        <h1>New call</h1>
        <p className="muted">Choose what Korvel should hear. Recording starts only after you press Start.</p>
        {projects.length > 0 && (
          <div className="setup-block">
            <h2 className="section-title">Work context</h2>
            <DropdownPicker
              label="Project" placeholder="Choose work context" value={project}
              options={[{ value: ALL, label: "All projects" }, ...projects.map((p) => ({ value: p.path, label: p.name }))]}
              onChange={(v) => { setProject(v); writeKey("korvel.call.project", v); }}
            />
          </div>
        )}
        <h2 className="section-title">Call audio source</h2>
        <div className="choices">
          <button type="button" className="choice" aria-pressed={!!source && !micOnly} disabled={choosing} onClick={() => void choose()}>
            <span className="choice-mark">▣</span>
            <span className="choice-main">
              <span className="choice-title">{choosing ? "Choose in the system picker…" : source?.label ?? "Choose a screen, window, or app"}</span>
              <span className="choice-hint">{(source && HINTS[source.kind]) ?? NO_SOURCE_HINT}</span>
            </span>
            <span>›</span>
          </button>
          <button type="button" className="choice" aria-pressed={micOnly} onClick={() => { setMicOnly(true); setVideo(false); }}>
            <span className="choice-mark">◉</span>
            <span className="choice-main">
              <span className="choice-title">Microphone only</span>
              <span className="choice-hint">For a call on your phone or another device</span>
            </span>
          </button>
        </div>
        {error && <p className="alert" role="alert">{error}</p>}
        <div className="setup-row">
          <span className="choice-main">
            <span className="choice-title">Save a video recording</span>
            <span className="choice-hint">{canRecord ? "Optional · stored on this computer with the call" : "Choose a screen source and keep this call to record"}</span>
          </span>
          <Toggle compact label="Save a video recording" on={video} disabled={!canRecord} onChange={setVideo} />
        </div>
        <div className="setup-row">
          <span className="choice-main">
            <span className="choice-title">Don't keep this call</span>
            <span className="choice-hint">Live help works; notes and recordings are discarded</span>
          </span>
          <Toggle compact label="Don't keep" on={!s.keep} onChange={(on) => { call.setKeep(!on); if (on) setVideo(false); }} />
        </div>
        <p className="muted small disclosure">
          {DISCLOSURE} Audio is sent for live transcription. Watch reads only the screen, app, or window you selected. An optional video stays on this computer.
        </p>
        {s.error && (
          <div className="alert" role="alert">
            <p>{s.error}</p>
            {s.error !== NOT_READY && s.error !== NO_KEY && s.error !== storeError && <button type="button" className="btn" onClick={openSettings}>Call permissions</button>}
          </div>
        )}
        {blocker && <p className="muted small start-hint" id="start-hint">{blocker}</p>}
        <div className="setup-actions">
          <button type="button" className="btn" onClick={call.finish}>Not now</button>
          <button
            type="button" className="btn primary" disabled={startDisabled} aria-describedby={blocker ? "start-hint" : undefined}
            onClick={() => void call.begin({
              recordVideo: video, microphoneOnly: micOnly,
              project: project && project !== ALL ? project : undefined,
              projectName: chosen?.name,
            })}
          >
            Start call
          </button>
        </div>
      </div>
    </div>
  );
}
