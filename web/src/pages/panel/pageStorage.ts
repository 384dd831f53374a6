// Page storage for the panel's own keys; storage that cannot be used reads as empty.

/** The stored text, or null when it is missing or storage cannot be read. */
export function readKey(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Writes the text; a failure keeps it only on screen for this page's life. */
export function writeKey(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // page storage that cannot be written: nothing more to do
  }
}
