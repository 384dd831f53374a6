import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { callDirect, fieldShortcut, listenEvent } from "../../bridge/bridge";
import { brokenShortcutLine, shortcutLabel } from "../../bridge/shortcut";
import { ready, store } from "../../bridge/store";
import { TalkMemory } from "../../bridge/talk";
import { fillText, T } from "../../bridge/texts";
import { AgentRefusal, askAgent } from "../../agent/agent";
import { MatrixOrb, MicIcon } from "../../ui";
import { AnswerCardView, FiledChip, WaitingLine } from "./AnswerCardView";
import { askSuggestions, fallbackCard, fileOwedTask, isOwed, projectOf, scanQuestion, type Result } from "./ask";
import { useFitPanel } from "./fit";
import { useVoice } from "./useVoice";
import type { VoiceDeps } from "./voice";

/** Closes the panel through the application; the browser closes the window when that fails. */
async function closePanel(closeVoice: () => void): Promise<void> {
  closeVoice();
  try {
    await callDirect("field_toggle");
  } catch {
    window.close();
  }
}

export function AskPanel({ now, woke, voiceDeps }: { now?: Date; woke: boolean; voiceDeps?: VoiceDeps }) {
  const refTime = () => now ?? new Date();
  const snapshot = useSyncExternalStore(store.subscribe, store.get);
  const shortcut = useSyncExternalStore(fieldShortcut.subscribe, fieldShortcut.get);
  const [question, setQuestion] = useState("");
  const [result, setResult] = useState<Result | null>(null);
  const [thinking, setThinking] = useState(false);
  const [step, setStep] = useState("");
  const [loaded, setLoaded] = useState(false);
  const generation = useRef(0);
  const input = useRef<HTMLInputElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const answerArea = useRef<HTMLDivElement>(null);
  const root = useRef<HTMLDivElement>(null);
  useFitPanel(root, content, answerArea);
  const voice = useVoice({ generation, input, setQuestion, setResult, setThinking, setStep }, voiceDeps);
  const voiceHint = voice.voiceOn && shortcut.working;
  const voiceRef = useRef(voice);
  voiceRef.current = voice;

  // The page lives as long as the application: each showing reads the timeline and the
  // tasks again (a folder added, everything deleted), and the suggestions follow.
  const [shownAt, setShownAt] = useState(0);
  useEffect(
    () =>
      listenEvent("field-shown", (shown) => {
        if (shown !== true) return;
        void Promise.all([store.refreshTimeline(), store.refreshPromises()]).then(() => setShownAt(Date.now()));
      }),
    [],
  );

  useEffect(() => {
    input.current?.focus();
    void ready().then(() => setLoaded(true));
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      if (voiceRef.current.shown === "speaking") voiceRef.current.hush(); // Escape only silences the answer
      else void closePanel(voiceRef.current.closeVoice);
    };
    // the backdrop is everything around the pill and the answer, not their children
    const onPress = (e: PointerEvent) => {
      const t = e.target;
      if (t === document.documentElement || t === document.body || t === root.current || t === content.current)
        void closePanel(voiceRef.current.closeVoice);
    };
    document.addEventListener("keydown", onKey);
    document.addEventListener("pointerdown", onPress);
    return () => {
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("pointerdown", onPress);
    };
  }, []);

  // worked out once loaded, again whenever the store changes, and at each showing
  const suggestions = useMemo(
    () => (loaded ? askSuggestions(snapshot, refTime(), woke) : []),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [loaded, snapshot, shownAt],
  );

  const ask = async (raw: string) => {
    const q = raw;
    if (q.trim() === "") return;
    voice.hush();
    const g = ++generation.current;
    setQuestion(q);
    const entities = await scanQuestion(q, refTime());
    if (generation.current !== g) return;
    const project = projectOf(entities);
    if (project && !entities.some((e) => e.kind === "project")) {
      const last = entities[entities.length - 1];
      entities.push({ kind: "project", text: project, ref: "project:" + project, start: last?.start ?? 0, end: last?.end ?? 0 });
    }
    if (isOwed(q)) {
      const filed = await fileOwedTask(q, entities);
      if (generation.current === g) setResult(filed);
      return;
    }
    setResult(null);
    setStep("");
    setThinking(true);
    let card;
    try {
      card = await askAgent(q, { focus: project, onStep: (t) => generation.current === g && setStep(t) });
    } catch (e) {
      const message = e instanceof Error ? e.message : String(e);
      card = fallbackCard(q, e instanceof AgentRefusal ? message : `${T.answerServiceUnavailable} (${message})`);
    }
    if (generation.current === g) {
      setResult({ kind: "answer", answer: card });
      TalkMemory.add(q, card.sentences.map((s) => s.text).join(" "));
      voiceRef.current.renewVoice(); // the spoken conversation learns this exchange
      setThinking(false);
      setStep("");
    }
  };

  const edit = (value: string) => {
    generation.current++; // a pending answer is dropped
    voice.hush();
    voice.setErrorLine("");
    setQuestion(value);
    setResult(null);
    setThinking(false);
    setStep("");
  };

  const listening = voice.shown === "listening";
  const orb = listening ? "listening" : thinking || voice.shown === "thinking" ? "thinking" : question !== "" ? "listening" : "idle";

  return (
    <div className="ask-root" ref={root}>
      <div className="ask-content" ref={content}>
        <div className="pill enter" role="dialog" aria-label={T.fieldName} data-thinking={thinking ? "1" : "0"} data-voice={voice.shown ?? ""}>
          <span className="orb-box">
            <MatrixOrb state={orb} />
          </span>
          <input
            ref={input}
            className={"ask-input" + (voiceHint ? " voice-hint" : "")}
            dir="auto"
            aria-label={T.fieldName}
            placeholder={voiceHint ? fillText(T.askHintVoice, { shortcut: shortcutLabel(shortcut.accelerator) }) : T.askHint}
            value={question}
            onChange={(e) => edit(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void ask(question);
            }}
          />
          {voice.voiceOn && (
            <button
              type="button"
              className="mic"
              aria-label={listening ? T.voiceDone : T.voiceTalk}
              title={listening ? T.voiceDone : T.voiceTalk}
              aria-pressed={listening}
              data-live={listening ? "1" : "0"}
              disabled={voice.shown === "connecting"}
              onClick={() => (listening ? voice.stopTalking() : void voice.startTalking())}
            >
              <MicIcon />
            </button>
          )}
          <span className="esc-hint">{T.esc}</span>
        </div>
        {voice.line === "" && !shortcut.working && (
          <div className="voice-line shortcut-broken enter" role="status">
            {fillText(T.shortcutBrokenHint, { line: brokenShortcutLine(shortcut) })}
          </div>
        )}
        {voice.line !== "" && (
          <div className="voice-line enter" role="status" aria-live="polite">
            {voice.line}
          </div>
        )}
        {!result && !thinking && suggestions.length > 0 && (
          <div className="suggestions enter">
            {suggestions.map((s) => (
              <button key={s} type="button" className="suggestion" onClick={() => void ask(s)}>
                {s}
              </button>
            ))}
          </div>
        )}
        {thinking && (
          <div className="answer enter" ref={answerArea}>
            <WaitingLine step={step} />
          </div>
        )}
        {!thinking && result && (
          <div className="answer enter" ref={answerArea}>
            {result.kind === "answer" ? <AnswerCardView card={result.answer} /> : <FiledChip filed={result} />}
          </div>
        )}
      </div>
    </div>
  );
}
