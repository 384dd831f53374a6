// The quick-ask page's side of the spoken conversation: at most one voice link, opened
// while voice is on and the panel shows, push-to-talk on the shortcut and the
// microphone button, and the page state that spoken turns change.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { callCommand, listenEvent, reportSpeaking } from "../../bridge/bridge";
import { TalkMemory } from "../../bridge/talk";
import { T } from "../../bridge/texts";
import { voiceCard, type Result } from "./ask";
import { openVoiceLink, type VoiceCallbacks, type VoiceDeps, type VoiceLink, type VoiceState } from "./voice";

/** How long the shortcut must stay down before listening starts. */
export const HOLD_MS = 250;

export type ShownVoice = Exclude<VoiceState, "ready" | "closed"> | null;

/** What spoken turns change in the page. */
export type VoicePage = {
  generation: RefObject<number>;
  input: RefObject<HTMLInputElement | null>;
  setQuestion: (q: string) => void;
  setResult: (r: Result | null) => void;
  setThinking: (on: boolean) => void;
  setStep: (text: string) => void;
};

function withoutErrorPrefix(e: unknown): string {
  const text = e instanceof Error ? e.message : String(e);
  return text.replace(/^Error: /, "");
}

export function useVoice(page: VoicePage, deps?: VoiceDeps) {
  const [voiceOn, setVoiceOn] = useState(false);
  const [shown, setShown] = useState<ShownVoice>(null);
  const [errorLine, setErrorLine] = useState("");
  const [held, setHeld] = useState(false);
  const heldRef = useRef(false);
  const keyHeld = useRef(false);
  const holdTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const current = useRef<Promise<VoiceLink> | null>(null);
  const lastHeard = useRef("");
  // The ask generation at the voice's last tool step, while its step text shows; a
  // typed ask moves the generation on and keeps its own thinking line.
  const stepOf = useRef<number | null>(null);
  const stops = useRef(0); // stopTalking calls so far: a stop during a start ends that start
  const pageRef = useRef(page);
  pageRef.current = page;

  const setHeldFlag = (on: boolean) => {
    heldRef.current = on;
    setHeld(on);
  };

  const ensureVoiceLink = useCallback((): Promise<VoiceLink> => {
    if (current.current) return current.current;
    const mine: { opening: Promise<VoiceLink> | null; ready: boolean } = { opening: null, ready: false };
    const isCurrent = () => current.current !== null && current.current === mine.opening;
    const p = () => pageRef.current;
    const endStep = () => {
      if (stepOf.current !== null && stepOf.current === p().generation.current) {
        p().setThinking(false);
        p().setStep("");
      }
      stepOf.current = null;
    };
    const callbacks: VoiceCallbacks = {
      state: (s) => {
        if (!isCurrent()) return; // a link already let go says nothing more
        if (s === "ready") mine.ready = true;
        if (s === "closed") {
          // the link dropped under us: its microphone is off, and holding the key means nothing now
          current.current = null;
          setHeldFlag(false);
          endStep(); // no answer can come on a closed link
          if (mine.ready) setErrorLine(T.voiceEnded);
        }
        setShown(s === "closed" || s === "ready" ? null : s);
      },
      heard: (text) => {
        p().generation.current++; // a pending typed answer is dropped
        lastHeard.current = text;
        p().setQuestion(text);
        requestAnimationFrame(() => {
          const input = p().input.current;
          if (input) input.scrollLeft = input.scrollWidth;
        });
        p().setResult(null);
        p().setThinking(false);
        p().setStep("");
      },
      said: (text) => {
        stepOf.current = null;
        p().setThinking(false);
        p().setStep("");
        p().setResult({ kind: "answer", answer: voiceCard(lastHeard.current, text, [], null) });
      },
      step: (text) => {
        stepOf.current = p().generation.current;
        p().setResult(null);
        p().setThinking(true);
        p().setStep(text);
      },
      unanswered: endStep,
      done: (turn) => {
        stepOf.current = null;
        p().setThinking(false);
        p().setStep("");
        p().setResult({ kind: "answer", answer: voiceCard(turn.heard, turn.said, turn.found, turn.model) });
        TalkMemory.add(turn.heard, turn.said);
      },
    };
    const opening = (async () => {
      const name = await callCommand("voice_name");
      return openVoiceLink(undefined, typeof name === "string" && name !== "" ? name : "female", callbacks, deps);
    })();
    mine.opening = opening;
    current.current = opening;
    opening.then(
      () => {
        if (current.current === opening) setErrorLine(""); // an earlier failure is over
      },
      () => {
        if (current.current !== opening) return;
        current.current = null;
        setShown(null);
        setErrorLine(T.voiceFailed);
      },
    );
    return opening;
  }, [deps]);

  const startTalking = useCallback(async () => {
    setErrorLine("");
    hush();
    const stopsBefore = stops.current;
    try {
      const link = await ensureVoiceLink();
      await link.listen();
      // let go (or pressed again) while the microphone was starting: it stops now
      if (stops.current !== stopsBefore) link.stop();
    } catch (e) {
      setHeldFlag(false);
      setShown(null);
      setErrorLine(withoutErrorPrefix(e));
    }
  }, [ensureVoiceLink]);

  const stopTalking = useCallback(() => {
    stops.current++;
    setHeldFlag(false);
    void current.current?.then((link) => link.stop()).catch(() => {});
  }, []);

  /** Silences a spoken answer (a typed question, Escape while speaking, an edit). */
  function hush(): void {
    void current.current?.then((link) => link.hush()).catch(() => {});
  }

  const closeVoice = useCallback(() => {
    const opening = current.current;
    current.current = null;
    setShown(null);
    void opening?.then((link) => link.close()).catch(() => {});
  }, []);

  /** After a typed answer: a new link, so the spoken conversation knows that exchange. */
  const renewVoice = useCallback(() => {
    if (!current.current) return;
    closeVoice();
    void ensureVoiceLink().catch(() => {});
  }, [closeVoice, ensureVoiceLink]);

  useEffect(() => {
    let gone = false;
    const readSetting = async () => {
      const on = (await callCommand("voice_setting")) === true;
      if (!gone) setVoiceOn(on);
      return on && !gone;
    };
    void readSetting().then((on) => {
      if (on) void ensureVoiceLink().catch(() => {});
    });
    const offKey = listenEvent("field-key", (payload) => {
      keyHeld.current = payload === true;
      clearTimeout(holdTimer.current);
      if (payload !== true && heldRef.current) stopTalking();
    });
    // Escape, grabbed by the application while the panel shows, hushes a spoken answer first.
    const offHush = listenEvent("field-hush", () => hush());
    const offShown = listenEvent("field-shown", (payload) => {
      if (payload !== true) {
        closeVoice();
        return;
      }
      void readSetting().then((on) => {
        if (!on) return;
        void ensureVoiceLink().catch(() => {});
        if (!keyHeld.current) return;
        clearTimeout(holdTimer.current);
        holdTimer.current = setTimeout(() => {
          if (!keyHeld.current) return;
          setHeldFlag(true);
          void startTalking();
        }, HOLD_MS);
      });
    });
    return () => {
      gone = true;
      offKey();
      offHush();
      offShown();
      clearTimeout(holdTimer.current);
      closeVoice();
    };
  }, [ensureVoiceLink, startTalking, stopTalking, closeVoice]);

  useEffect(() => {
    reportSpeaking(shown === "speaking");
  }, [shown]);

  /** The voice line: what the microphone and the answer are doing, else the error line. */
  const line =
    shown === "listening"
      ? held
        ? T.voiceListening
        : T.voiceListeningClick
      : shown === "speaking"
        ? T.voiceSpeaking
        : shown === "connecting"
          ? T.voiceConnecting
          : errorLine;

  return { voiceOn, shown, line, held, startTalking, stopTalking, hush, closeVoice, renewVoice, setErrorLine };
}
