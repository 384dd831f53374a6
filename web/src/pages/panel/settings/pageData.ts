// Standup notes that "Delete everything" removes from page storage along with the talk memory.

const STANDUP_PREFIXES = ["korvel.plan.", "korvel.blockers."];

/** Removes every standup plan and blocker (per project, all projects, and no project).
 *  Settings such as the shortcut and the onboarding flag stay. Storage failures are ignored. */
export function clearStandupNotes(storage: Storage): void {
  try {
    for (let i = storage.length - 1; i >= 0; i--) {
      const key = storage.key(i);
      if (key && STANDUP_PREFIXES.some((p) => key.startsWith(p))) storage.removeItem(key);
    }
  } catch {
    // storage that cannot be read holds nothing to clear
  }
}
