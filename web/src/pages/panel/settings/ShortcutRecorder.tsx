import { useState, type KeyboardEvent } from "react";
import { callDirect } from "../shared";
import { readKey, writeKey } from "../pageStorage";
import { acceleratorOf, acceleratorSymbols, DEFAULT_HOTKEY } from "./accelerator";

const KEY = "korvel.hotkey";

const storedHotkey = (): string => readKey(KEY) || DEFAULT_HOTKEY;

/** A button that records the quick-ask shortcut; its messages go to the caller. */
export function ShortcutRecorder({ onMessage }: { onMessage: (text: string) => void }) {
  const [current, setCurrent] = useState(storedHotkey);
  const [listening, setListening] = useState(false);

  const key = async (e: KeyboardEvent) => {
    if (!listening) return;
    e.preventDefault();
    if (e.key === "Escape") {
      // Escape also reaches the frame, which hides the window.
      setListening(false);
      return;
    }
    const accelerator = acceleratorOf(e);
    if (!accelerator) return;
    setListening(false);
    try {
      await callDirect("field_hotkey", { accelerator });
    } catch {
      onMessage("Another app already has that one.");
      return;
    }
    writeKey(KEY, accelerator);
    setCurrent(accelerator);
    onMessage("Saved");
  };

  return (
    <button
      type="button"
      className={"btn small recorder" + (listening ? " listening" : "")}
      aria-label="Keyboard shortcut"
      onClick={() => setListening(true)}
      onBlur={() => setListening(false)}
      onKeyDown={(e) => void key(e)}
    >
      {listening ? "Press keys" : acceleratorSymbols(current)}
    </button>
  );
}
