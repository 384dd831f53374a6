import { useState, type KeyboardEvent } from "react";
import { DEFAULT_SHORTCUT, callDirect, shortcutLabel } from "../shared";
import { writeKey } from "../pageStorage";
import { useFieldShortcut } from "../ShortcutKey";
import { acceleratorOf, refusalOf } from "./accelerator";

const KEY = "korvel.hotkey";

/** The application's refusal as a sentence, with the shortcut written as everywhere else. */
function refusalText(e: unknown, accelerator: string): string {
  const text = (e instanceof Error ? e.message : String(e)).replaceAll(accelerator, shortcutLabel(accelerator));
  const sentence = text.charAt(0).toUpperCase() + text.slice(1);
  return /[.!?]$/.test(sentence) ? sentence : sentence + ".";
}

/** A button that records the quick-ask shortcut; its messages go to the caller. */
export function ShortcutRecorder({ onMessage }: { onMessage: (text: string) => void }) {
  const shortcut = useFieldShortcut();
  const [listening, setListening] = useState(false);

  const key = async (e: KeyboardEvent) => {
    if (!listening) return;
    e.preventDefault();
    if (e.key === "Escape") {
      // Escape also reaches the frame, which hides the window.
      setListening(false);
      return;
    }
    const refusal = refusalOf(e);
    if (refusal) {
      setListening(false);
      onMessage(refusal);
      return;
    }
    const accelerator = acceleratorOf(e);
    if (!accelerator) return;
    setListening(false);
    try {
      await callDirect("field_hotkey", { accelerator });
    } catch (err) {
      onMessage(refusalText(err, accelerator));
      return;
    }
    writeKey(KEY, accelerator);
    onMessage("Saved");
  };

  return (
    <button
      type="button"
      className={"btn small recorder" + (listening ? " listening" : "") + (shortcut.working ? "" : " broken")}
      aria-label="Keyboard shortcut"
      onClick={() => setListening(true)}
      onBlur={() => setListening(false)}
      onKeyDown={(e) => void key(e)}
    >
      {listening ? "Press keys" : shortcutLabel(shortcut.accelerator || DEFAULT_SHORTCUT)}
    </button>
  );
}
