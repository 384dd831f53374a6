// The English texts of the pages, keyed by name, and the two helpers that fill them.
// Pages add their own keys here; a text names the computer the way Linux users say it.

export const T = {
  // shared components
  appName: "Korvel",
  onThisMac: "on this computer",
  updated: "updated {when}",
  yourCall: "your call",
  unsureAbout: "unsure: {what}",
  undo: "Undo",
  back: "Back",
  sheetApprove: "Approve and send",
  keepIt: "Keep",
  yesDelete: "Delete",
  deleted: "Deleted",
  kept: "Kept",

  // bridge and answering agent
  signedOutAnswer: "Sign in to Korvel (Settings) to get answers.",
  serviceNotUnderstood: "Korvel's service answered something Korvel does not understand.",
  /** A request that never reached the service (no network, the service down): the application's own sentence. */
  serviceUnreachable: "Can't reach Korvel's service. Check your connection.",
  nothingAnswers: "Nothing in your sources answers that.",
  agentSearching: "Searching for “{what}”",
  agentFinding: "Looking for “{what}”",
  agentReading: "Reading {what}",
  agentIn: "in {project}",
  agentWeb: "Searching the web for “{what}”",
  agentTimeline: "Checking your work history",
  agentSessions: "Looking through your agent sessions for “{what}”",
  agentTasks: "Checking your tasks",
  agentCalls: "Checking your calls",
  agentTaskSource: "Your tasks",
  webPrivate:
    "The search names something private ({names}). Search the public topic only, without names from the person's work.",
  webCheckFailed: "The search could not be checked for private names, so nothing was sent. Answer from the user's own sources.",

  // today page
  today: "Today",
  noProject: "No project",
  forgetToday: "Forget today",
  forgetTodayWhy: "Clears today's timeline. Sources, calls and promises stay.",
  forgetTodayFailed: "Today could not be forgotten: {why}",
  keptLine: "{calls}, {titles}, {files}, {commits}, {screenshots}.",
  keptNoPixels: "Audio was turned into text and dropped. Nothing was ever a picture.",
  nounCall: "call",
  nounTitle: "window title",
  nounFile: "file",
  nounCommit: "commit",
  nounScreenshot: "screenshot",
  todayNothing: "Nothing yet today.",
  todayKept: "Kept today",

  // quick-ask page
  esc: "esc",
  moreDetail: "More detail",
  owedChip: "You owe: {text}",
  owedChipDue: "You owe: {text}, by {when}",
  askHint: "Ask Korvel anything",
  askHintVoice: "Ask anything, or hold {shortcut} to talk",
  shortcutBrokenHint: "{line} Choose another in Korvel's settings.",
  fieldName: "Ask Korvel",
  notSure: "Not sure.",
  thinking: "Thinking…",
  stillLooking: "Still looking",
  open: "Open",
  wrong: "Wrong?",
  answerServiceUnavailable: "Korvel couldn't reach its answer model. Try again in a moment.",
  voiceFailed: "Voice isn't working right now. Try again in a moment, or type.",
  voiceTalk: "Talk to Korvel",
  voiceDone: "Stop listening",
  voiceListening: "Listening. Let go to ask.",
  voiceListeningClick: "Listening. Just ask. Press the mic to stop.",
  voiceSpeaking: "Speaking. Esc to stop.",
  voiceConnecting: "Getting ready to listen…",
  voiceEnded: "The voice conversation ended. Press the mic to talk again.",
} as const;

/** The texts of the pages; other pages extend the table through `addTexts`. */
export const texts: Record<string, string> = { ...T };

/** Adds a page's own texts to the shared table (a key already there keeps its text). */
export function addTexts(more: Record<string, string>): void {
  for (const [k, v] of Object.entries(more)) if (!(k in texts)) texts[k] = v;
}

/** Replaces every {name} by its value as text; a missing, null or undefined value gives "". */
export function fillText(text: string, values: Record<string, unknown> = {}): string {
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (_, name: string) => {
    const v = values[name];
    return v === undefined || v === null ? "" : String(v);
  });
}

/** "1 call", "0 calls", "2 calls": an "s" unless the number is exactly 1. */
export function countNoun(n: number, noun: string): string {
  return `${n} ${noun}${n === 1 ? "" : "s"}`;
}
