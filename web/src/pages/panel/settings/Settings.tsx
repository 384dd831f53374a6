import { useState, type ReactNode } from "react";
import {
  BackIcon, callCommand, DELETED_HOLD_MS, DeleteButton, fillText, pickFolder, store, TalkMemory, Toggle, T,
} from "../shared";
import { IconTile, SettingsGroup } from "../blocks/SettingsGroup";
import { SegmentedControl } from "../blocks/SegmentedControl";
import { SIGN_IN_TEXT, SignInForm } from "../blocks/SignInForm";
import { ASK_FAILED, PERMISSION_ROWS, RELAUNCH_HINT, permissionLine, rowAction, rowAllowed, type Which } from "../blocks/permissions";
import {
  BugIcon, EraseIcon, FolderIcon, GitHubMark, GlobeIcon, InfoIcon, KeyIcon, MailIcon, MicIcon, NoteIcon, PersonIcon,
  ScreenIcon, VoiceIcon, WaveIcon,
} from "../icons";
import { PlusIcon } from "../shared";
import { ImportJobRow, cancelledSince } from "../blocks/ImportJobRow";
import { SourceRow, type SourceActions } from "./SourceRow";
import { ShortcutRecorder } from "./ShortcutRecorder";
import { useFieldShortcut } from "../ShortcutKey";
import { DEFAULT_SHORTCUT, brokenShortcutLine, shortcutLabel } from "../../../bridge/shortcut";
import { countsLine, jobInset, renameRefusal, type SourceItem } from "../blocks/sourceRows";
import { updateLine, type UpdateSnapshot } from "./updateState";
import { updates, useUpdates } from "./UpdateNotice";
import { clearStandupNotes } from "./pageData";
import { useSettingsData } from "./useSettingsData";
import { useRowFocus } from "../blocks/rowFocus";

type Area = "sources" | "voice" | "permissions" | "privacy";
type Message = { area: Area; text: string } | null;

const voiceMore = (shortcut: string) =>
  "Press the mic in Ask Korvel, or hold " + shortcut + ", and ask. Korvel answers out loud when you pause, says what it is checking while it looks, and remembers what you asked earlier today. It does not listen while it speaks, so it never answers itself; press the mic or Esc to cut in. Your voice goes to Gemini Live, the answering service, only while the mic is on. It is off during calls.";
const PRIVACY_MORE =
  "English calls are transcribed on this computer; calls in other languages send their audio to Korvel's service to be transcribed. Your folders and repos are indexed on this computer; the excerpts an answer needs are sent to Korvel's service for answers and source checks, and it does not keep them. When your sources cannot answer, Korvel may search the web through Google, and it searches the public topic, never your private details. The panel is visible if you share your whole screen, so share a window instead. Crash reports, while they are on, send only the error, where in Korvel's code it happened and the app and Linux versions, with file paths, emails, links and keys taken out.";

function Row({ tile, title, line, end, className }: { tile: ReactNode; title: ReactNode; line?: ReactNode; end?: ReactNode; className?: string }) {
  return (
    <div className={"row " + (className ?? "")}>
      {tile}
      <div className="row-main">
        <b className="row-title">{title}</b>
        {line && <small className="row-line">{line}</small>}
      </div>
      {end && <div className="row-end">{end}</div>}
    </div>
  );
}

function More({ short, more }: { short: string; more: string }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      {short}{" "}
      <button type="button" className="link" aria-expanded={open} onClick={() => setOpen(!open)}>{open ? "Show less" : "Learn more"}</button>
      {open && <p>{more}</p>}
    </>
  );
}

function Expandable({ tile, title, items }: { tile: ReactNode; title: string; items: string[] }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" className={"row row-button" + (open ? " open" : "")} aria-expanded={open} onClick={() => setOpen(!open)}>
        {tile}
        <span className="row-main"><b className="row-title">{title}</b></span>
        <span className="row-end"><span className="muted">{items.length}</span><span className="chev" aria-hidden="true">›</span></span>
      </button>
      {open && <ul className="row-list">{items.map((i) => <li key={i}>{i}</li>)}</ul>}
    </>
  );
}

function AboutRow({ version, u }: { version: string | null; u: UpdateSnapshot }) {
  const end =
    u.phase === "available" ? (
      <button type="button" className="btn primary small" onClick={() => void updates.install()}>Update</button>
    ) : u.phase === "ready" ? (
      <button type="button" className="btn primary small" disabled={u.inCall} onClick={() => void updates.restart()}>Restart</button>
    ) : u.phase === "off" ? undefined : (
      <button type="button" className="btn small" disabled={u.phase === "checking" || u.phase === "downloading"} onClick={() => void updates.check()}>
        Check for updates
      </button>
    );
  return <Row tile={<IconTile colour="gray" icon={<InfoIcon />} />} title={version ? "Version " + version : "Korvel"} line={updateLine(u) || undefined} end={end} />;
}

export function Settings({ onBack }: { onBack: () => void }) {
  const d = useSettingsData();
  const shortcut = useFieldShortcut();
  const u = useUpdates();
  const [message, setMessage] = useState<Message>(null);
  const say = (area: Area, text: string) => d.live.current && setMessage({ area, text });
  const said = (area: Area) => (message?.area === area ? <span className="said">{message.text}</span> : null);
  const refreshShared = () => Promise.all([store.refreshTimeline(), store.refreshPromises()]);
  const rowLeaves = useRowFocus();

  const addFolder = async () => {
    const path = await pickFolder();
    if (!path) return;
    setMessage(null);
    void d.loadSources();
    const t = Date.now();
    const a = await callCommand("add_project", { path });
    if (a !== undefined) {
      await refreshShared();
      say("sources", a.project + ": " + countsLine(a));
    } else {
      say("sources", cancelledSince(t) ? "Stopped reading that folder." : "Could not read that folder.");
    }
    void d.loadSources();
  };

  const actions: SourceActions = {
    async refresh(s) {
      setMessage(null);
      const t = Date.now();
      if ((await callCommand("refresh_source", { path: s.id })) !== undefined) await refreshShared();
      else if (!cancelledSince(t)) say("sources", "That folder could not be read again.");
      void d.loadSources();
    },
    async remove(s) {
      rowLeaves();
      if ((await callCommand("remove_source", { path: s.id })) === undefined) {
        say("sources", "That folder could not be removed. If Korvel is still reading it, wait for it to finish.");
        return;
      }
      window.setTimeout(() => {
        void d.loadSources();
        void refreshShared();
      }, DELETED_HOLD_MS);
    },
    async rename(s: SourceItem, name: string) {
      const refusal = renameRefusal(name, s, d.sources);
      if (refusal === "taken") say("sources", "Another source already has that name.");
      if (refusal) return;
      if ((await callCommand("rename_source", { path: s.id, name })) === undefined) {
        say("sources", "That name could not be saved.");
        return;
      }
      void d.loadSources();
      void store.refreshTimeline();
    },
  };

  const ask = async (which: Which) => {
    const s = await callCommand("capture_ask", { which });
    if (s) d.setPerms(s);
    else say("permissions", ASK_FAILED);
  };
  const forget = async () => {
    const r = await store.forgetToday();
    void d.loadSources();
    say("privacy", r.ok ? "Today is gone. Your sources, calls and promises are still here." : fillText(T.forgetTodayFailed, { why: r.error }));
  };
  const deleteEverything = async () => {
    TalkMemory.clear();
    clearStandupNotes(localStorage);
    await callCommand("delete_everything");
    void d.loadSources();
  };

  const sourceIds = new Set(d.sources.map((s) => s.id));
  const looseJobs = d.jobs.filter((j) => !sourceIds.has(j.path));
  const emptySources = d.sources.length === 0 && d.jobs.length === 0;

  return (
    <div className="view settings">
      <header className="headerbar">
        <button type="button" className="icon-btn" aria-label="Back" onClick={onBack}><BackIcon /></button>
        <h1 className="bar-title">Settings</h1>
      </header>
      <div className="scroll">
        {d.auth && (
          <SettingsGroup title="Account" footer={d.auth.signedIn ? undefined : SIGN_IN_TEXT}>
            {d.auth.signedIn ? (
              <Row
                tile={<IconTile colour="blue" icon={<PersonIcon />} />}
                title={d.auth.email ?? d.accountEmail ?? ""}
                end={
                  <button type="button" className="btn small" onClick={async () => {
                    await callCommand("auth_sign_out");
                    d.setAccountEmail(null);
                    void d.loadAuth();
                  }}>Sign out</button>
                }
              />
            ) : (
              <div className="row signin-row"><SignInForm onSignedIn={() => void d.loadAuth()} /></div>
            )}
          </SettingsGroup>
        )}

        <SettingsGroup
          title="Sources"
          footer={said("sources") ?? d.problem ?? (emptySources ? "Nothing yet. Add a folder or a repo and Korvel reads its history, its files and your agent sessions." : undefined)}
        >
          {d.sources.map((s) => {
            const job = d.jobs.find((j) => j.path === s.id);
            return job ? <ImportJobRow key={s.id} job={job} inset={!!s.parent} /> : <SourceRow key={s.id} source={s} actions={actions} />;
          })}
          {looseJobs.map((j) => <ImportJobRow key={j.path} job={j} inset={jobInset(j, d.jobs, d.sources)} />)}
          {d.notes !== null && d.notes !== "unused" && (
            <Row
              tile={<IconTile colour="yellow" icon={<NoteIcon />} />}
              title="Apple Notes"
              line={d.notes === "denied" ? "Korvel cannot read them yet." : "Read on this computer"}
              end={d.notes === "denied" ? undefined : <span className="muted">On</span>}
            />
          )}
          <button type="button" className="row row-button" onClick={() => void addFolder()}>
            <IconTile colour="clear" icon={<PlusIcon />} />
            <span className="row-main"><b className="row-title">Add a folder…</b></span>
          </button>
        </SettingsGroup>

        <SettingsGroup
          title="Ask Korvel"
          footer={said("voice") ?? (d.voiceOn !== null ? <More short="Press the mic in Ask Korvel and talk." more={voiceMore(shortcutLabel(shortcut.accelerator || DEFAULT_SHORTCUT))} /> : undefined)}
        >
          {d.voiceOn !== null && (
            <Row
              tile={<IconTile colour="teal" icon={<WaveIcon />} />}
              title="Talk to Korvel"
              end={<Toggle compact label="Talk to Korvel" on={d.voiceOn} onChange={async (on) => {
                const a = await callCommand("set_voice", { on });
                if (a !== undefined) d.setVoiceOn(a);
              }} />}
            />
          )}
          {d.voiceOn === true && (
            <Row
              tile={<IconTile colour="purple" icon={<VoiceIcon />} />}
              title="Voice"
              end={<SegmentedControl label="Voice" value={d.voice} options={[{ value: "female", label: "Female" }, { value: "male", label: "Male" }]} onChange={async (name) => {
                d.setVoice(name);
                const a = await callCommand("set_voice_name", { name });
                if (a) d.setVoice(a);
              }} />}
            />
          )}
          <Row
            tile={<IconTile colour="gray" icon={<KeyIcon />} />}
            title="Keyboard shortcut"
            line={shortcut.working ? "Opens Ask Korvel from any app" : <span className="shortcut-broken">{brokenShortcutLine(shortcut)}</span>}
            end={<ShortcutRecorder onMessage={(text) => say("voice", text)} />}
          />
        </SettingsGroup>

        {d.identity && (
          <SettingsGroup
            title="Your commits"
            footer="Korvel counts a commit as yours when it is by one of these. They come from commits made on this computer and the GitHub accounts it is signed in to. Nothing is sent to GitHub."
          >
            {d.identity.logins.length > 0 && <Expandable tile={<IconTile colour="github" icon={<GitHubMark />} />} title="GitHub accounts" items={d.identity.logins} />}
            {d.identity.emails.length > 0 && <Expandable tile={<IconTile colour="cyan" icon={<MailIcon />} />} title="Commit emails" items={d.identity.emails} />}
            {d.identity.logins.length === 0 && d.identity.emails.length === 0 && (
              <Row tile={<IconTile colour="gray" icon={<PersonIcon />} />} title="None found yet. Make a commit in an added repo, or sign in with the GitHub CLI." />
            )}
          </SettingsGroup>
        )}

        {d.perms && (
          <SettingsGroup title="Call permissions" footer={said("permissions") ?? (d.perms.needs_relaunch ? RELAUNCH_HINT : undefined)}>
            <Row
              tile={<IconTile colour="blue" icon={<GlobeIcon />} />}
              title="Call language"
              line={d.language === "other" ? "Transcribed by Korvel's service." : "Transcribed on this computer."}
              end={<SegmentedControl label="Call language" value={d.language} options={[{ value: "english", label: "English" }, { value: "other", label: "Other" }]} onChange={async (language) => {
                d.setLanguage(language);
                const a = await callCommand("set_call_language", { language });
                if (a) d.setLanguage(a);
              }} />}
            />
            {PERMISSION_ROWS.map((row) => {
              const state = d.perms![row.which];
              return (
                <Row
                  key={row.which}
                  tile={<IconTile colour={row.which === "microphone" ? "orange" : "indigo"} icon={row.which === "microphone" ? <MicIcon /> : <ScreenIcon />} />}
                  title={row.name}
                  line={permissionLine(row, state, d.perms)}
                  end={rowAllowed(row, state, d.perms) ? <span className="muted">Allowed</span> : (
                    <button type="button" className="btn small" onClick={() => void ask(row.which)}>{rowAction(state)}</button>
                  )}
                />
              );
            })}
          </SettingsGroup>
        )}

        <SettingsGroup title="About">
          <AboutRow version={d.version} u={u} />
        </SettingsGroup>

        <SettingsGroup title="Data on this computer" footer={said("privacy") ?? <More short="Your work is indexed on this computer. Only what an answer needs is sent." more={PRIVACY_MORE} />}>
          {d.crash !== null && (
            <Row
              tile={<IconTile colour="gray" icon={<BugIcon />} />}
              title="Send crash reports"
              line="When Korvel crashes or hits an error, it sends the error message, where in its code it happened, and the app and Linux versions. File paths, emails, links, keys and quoted text are taken out first."
              end={<Toggle compact label="Send crash reports" on={d.crash} onChange={async (on) => {
                const a = await callCommand("set_crash_reports", { on });
                if (a !== undefined) d.setCrash(a);
              }} />}
            />
          )}
          <Row
            tile={<IconTile colour="gray" icon={<FolderIcon />} />}
            title="Forget today"
            line="Clears today's timeline. Sources, calls and promises stay."
            end={<DeleteButton tone="acc" label="Forget today" onConfirm={() => void forget()} />}
          />
          <Row
            className="alarm"
            tile={<IconTile colour="red" icon={<EraseIcon />} />}
            title="Delete everything"
            line="Sources, calls, promises and notes on this computer"
            end={<DeleteButton tone="bad" label="Delete everything" onConfirm={() => void deleteEverything()} />}
          />
        </SettingsGroup>
      </div>
    </div>
  );
}
