// The quick-ask shortcut as the panel shows it: the one in use, and why it does not work
// when it does not.
import { useSyncExternalStore } from "react";
import { brokenShortcutLine, fieldShortcut, shortcutLabel, type ShortcutState } from "../../bridge";

export function useFieldShortcut(): ShortcutState {
  return useSyncExternalStore(fieldShortcut.subscribe, fieldShortcut.get);
}

/** The shortcut as a key cap; crossed out, with the reason beside it, when it does not work. */
export function ShortcutKey() {
  const s = useFieldShortcut();
  if (s.working) return <kbd>{shortcutLabel(s.accelerator)}</kbd>;
  return (
    <>
      {s.accelerator !== "" && <kbd className="broken">{shortcutLabel(s.accelerator)}</kbd>}
      <small className="shortcut-broken">{brokenShortcutLine(s)}</small>
    </>
  );
}
