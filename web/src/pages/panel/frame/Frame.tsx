import { useEffect, useState } from "react";
import { callCommand, hideWindow } from "../shared";
import { fieldShortcut } from "../../../bridge/bridge";
import { CallSetup, CallsView, LiveCall, useCallController } from "../calls";
import { Onboarding } from "../onboarding/Onboarding";
import { Home } from "../home/Home";
import { Standup } from "../standup/Standup";
import { Tasks } from "../tasks/Tasks";
import { Settings } from "../settings/Settings";
import { updates } from "../settings/UpdateNotice";
import { readKey, writeKey } from "../pageStorage";
import { chooseView, finishedCallToOpen, hotkeyToApply, isOnboarded, type ViewKey } from "./viewChoice";

const SIX_HOURS_MS = 21_600_000;

/** The panel page: one view at a time, chosen from the frame's state. */
export function Frame() {
  const [onboarded, setOnboarded] = useState(() => isOnboarded(readKey("korvel.onboarded")));
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [view, setView] = useState<ViewKey>("home");
  const [selectedCall, setSelectedCall] = useState<string | null>(null);
  const call = useCallController();

  useEffect(() => {
    call.recheckPromises();
    void updates.check();
    const timer = window.setInterval(() => void updates.check(), SIX_HOURS_MS);
    const hotkey = hotkeyToApply(readKey("korvel.hotkey"));
    if (hotkey) void callCommand("field_hotkey", { accelerator: hotkey });
    fieldShortcut.get(); // asks the application at start which shortcut works; changes follow as events
    const escape = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      void hideWindow();
    };
    window.addEventListener("keydown", escape);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener("keydown", escape);
    };
    // once per page
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    updates.setInCall(call.status !== "idle");
  }, [call.status]);

  const finishOnboarding = () => {
    writeKey("korvel.onboarded", "1");
    setOnboarded(true);
  };
  const openSettings = () => setSettingsOpen(true);
  const openCalls = (id?: string) => {
    setSelectedCall(id ?? null);
    setView("calls");
  };
  const home = () => setView("home");
  const callFinished = async (startedAtMs: number) => {
    const id = finishedCallToOpen(await callCommand("calls_list"), startedAtMs);
    if (id !== null) openCalls(id);
  };

  const shown = chooseView({ onboarded, settingsOpen, status: call.status, view });
  const callOps = { call, openSettings, onFinished: (t: number) => void callFinished(t), onCancel: call.cancel };
  return (
    <div className="panel">
      {shown === "onboarding" && <Onboarding onFinish={finishOnboarding} />}
      {shown === "settings" && <Settings onBack={() => setSettingsOpen(false)} />}
      {shown === "callSetup" && <CallSetup {...callOps} />}
      {shown === "liveCall" && <LiveCall {...callOps} />}
      {shown === "standup" && <Standup onBack={home} onStart={() => { home(); call.start(); }} />}
      {shown === "tasks" && <Tasks onBack={home} />}
      {shown === "calls" && <CallsView selected={selectedCall} onBack={home} />}
      {shown === "home" && (
        <Home openSettings={openSettings} startCall={call.start} openStandup={() => setView("prep")} openTasks={() => setView("tasks")} openCalls={openCalls} />
      )}
    </div>
  );
}
