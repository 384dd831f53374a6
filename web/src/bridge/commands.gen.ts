// The pages' side of the application's commands, written from its command table by the build
// target page_contract (tools/contract/write_page_contract.cpp). Do not edit: after changing a command's
// declaration, run `cmake --build build --target page_contract`, which rewrites this file, and
// commit it.
import { z } from "zod";
import * as S from "./shapes";

/** Every command's arguments, as a page sends them; a null optional argument counts as absent. */
export interface CommandArgs {
  account: Record<string, never>;
  add_project: { path: string };
  api_token: Record<string, never>;
  api_url: Record<string, never>;
  ask_sources: { query: string; k?: number | null; project?: string | null };
  auth_browser_cancel: Record<string, never>;
  auth_email_start: { email: string };
  auth_email_verify: { email: string; code: string };
  auth_google: Record<string, never>;
  auth_sign_out: Record<string, never>;
  auth_status: Record<string, never>;
  call_audio: { id: string };
  call_detail: { id: string };
  call_language: Record<string, never>;
  call_summary_get: { id: string };
  call_summary_put: { id: string; lines: unknown };
  call_title_put: { id: string; title: string };
  call_transcript_replace: { id: string; segments: unknown };
  calls_list: Record<string, never>;
  capture_ask: { which: string };
  capture_choose: Record<string, never>;
  capture_counts: Record<string, never>;
  capture_keep: { keep: boolean };
  capture_permissions: Record<string, never>;
  capture_share: { on: boolean };
  capture_source: Record<string, never>;
  capture_start: { share: boolean; keep?: boolean | null; recordVideo?: boolean | null; microphoneOnly?: boolean | null; project?: string | null };
  capture_stop: Record<string, never>;
  capture_watch_available: Record<string, never>;
  connect: { source: string };
  connect_source: { source: string };
  consent_objected: { id: string };
  consent_shown: { id: string; disclosure: string };
  consent_told: { id: string };
  correct: { text: string; kind: "question" | "claim" | "promise" | "none"; speaker: "me" | "them" };
  crash_reports_setting: Record<string, never>;
  delete_call: { id: string };
  delete_everything: Record<string, never>;
  field_height: { height: number };
  field_hotkey: { accelerator: string };
  field_toggle: Record<string, never>;
  forget_today: Record<string, never>;
  grep_sources: { pattern: string; project?: string | null };
  identity_summary: Record<string, never>;
  index_cancel: { path: string };
  index_jobs: Record<string, never>;
  list_sources: Record<string, never>;
  notes_access: Record<string, never>;
  open_call_recording: { id: string };
  open_settings: { pane: string };
  panel_snapshot: Record<string, never>;
  ping: Record<string, never>;
  promise_add: { id: string; text: string; dueAt?: string | null; sessionId?: string | null; atMs?: number | null };
  promise_dismiss: { id: string };
  promise_done: { id: string; done: boolean };
  promises: Record<string, never>;
  read_source: { path: string; start?: number | null; end?: number | null };
  refresh_source: { path: string };
  remove_source: { path: string };
  rename_source: { path: string; name: string };
  report_error: { message: string; stack?: string | null };
  reports_start: Record<string, never>;
  scan: { text: string };
  search_sessions: { query: string; project?: string | null; k?: number | null };
  session_connected: Record<string, never>;
  session_send: { msg: string };
  set_call_language: { language: string };
  set_crash_reports: { on: boolean };
  set_keep: { keep: boolean; sessionId?: string | null };
  set_voice: { on: boolean };
  set_voice_name: { name: string };
  source_projects: Record<string, never>;
  sources_list: Record<string, never>;
  stats: Record<string, never>;
  timeline: { limit?: number | null };
  timeline_query: { project?: string | null; since?: string | null; until?: string | null; kinds?: string[] | null; text?: string | null; limit?: number | null };
  transcribe_piece: { path: string };
  voice_name: Record<string, never>;
  voice_setting: Record<string, never>;
  voice_start: Record<string, never>;
  voice_stop: Record<string, never>;
  wrong: { eventId: string };
}

/** How the application runs each command: on the call (perhaps off its main thread) or as a task. */
export const commandRuns = {
  account: "task",
  add_project: "task",
  api_token: "task",
  api_url: "call",
  ask_sources: "task",
  auth_browser_cancel: "call",
  auth_email_start: "task",
  auth_email_verify: "task",
  auth_google: "task",
  auth_sign_out: "task",
  auth_status: "call",
  call_audio: "task",
  call_detail: "task",
  call_language: "call",
  call_summary_get: "task",
  call_summary_put: "task",
  call_title_put: "task",
  call_transcript_replace: "task",
  calls_list: "task",
  capture_ask: "task",
  capture_choose: "task",
  capture_counts: "call",
  capture_keep: "call off the main thread",
  capture_permissions: "task",
  capture_share: "call",
  capture_source: "call",
  capture_start: "call off the main thread",
  capture_stop: "call off the main thread",
  capture_watch_available: "call",
  connect: "task",
  connect_source: "call off the main thread",
  consent_objected: "task",
  consent_shown: "task",
  consent_told: "task",
  correct: "call",
  crash_reports_setting: "call",
  delete_call: "task",
  delete_everything: "task",
  field_height: "call",
  field_hotkey: "call",
  field_toggle: "call",
  forget_today: "call",
  grep_sources: "task",
  identity_summary: "call",
  index_cancel: "task",
  index_jobs: "call",
  list_sources: "call",
  notes_access: "call",
  open_call_recording: "call off the main thread",
  open_settings: "call off the main thread",
  panel_snapshot: "task",
  ping: "call",
  promise_add: "task",
  promise_dismiss: "task",
  promise_done: "task",
  promises: "task",
  read_source: "task",
  refresh_source: "task",
  remove_source: "task",
  rename_source: "task",
  report_error: "call",
  reports_start: "call",
  scan: "call",
  search_sessions: "task",
  session_connected: "call",
  session_send: "call",
  set_call_language: "call",
  set_crash_reports: "call",
  set_keep: "call",
  set_voice: "call",
  set_voice_name: "call",
  source_projects: "task",
  sources_list: "task",
  stats: "task",
  timeline: "task",
  timeline_query: "task",
  transcribe_piece: "task",
  voice_name: "call",
  voice_setting: "call",
  voice_start: "task",
  voice_stop: "call",
  wrong: "call",
} as const;

/** The shape of a command's answer, where its declaration gives one: the bridge parses it there. */
export const answerShapes = {
  account: S.Account,
  add_project: S.SourceStats,
  api_token: z.string(),
  api_url: z.string(),
  ask_sources: S.listOf(S.SourceHit),
  auth_status: S.AuthStatus,
  call_audio: S.AudioPieces,
  call_detail: S.CallDetail,
  call_language: z.string(),
  call_summary_get: S.SummaryLines,
  call_transcript_replace: z.boolean(),
  calls_list: S.listOf(S.CallListItem),
  capture_ask: S.PermissionSnapshot,
  capture_choose: S.CaptureSource,
  capture_counts: S.CaptureCounts,
  capture_permissions: S.PermissionSnapshot,
  capture_source: S.CaptureSource,
  capture_start: z.string(),
  capture_watch_available: z.boolean(),
  crash_reports_setting: z.boolean(),
  delete_call: z.boolean(),
  field_height: z.number(),
  grep_sources: S.GrepAnswer,
  identity_summary: S.Identity,
  index_jobs: S.listOf(S.ImportJob),
  notes_access: z.string(),
  panel_snapshot: S.PanelSnapshot,
  promise_add: z.boolean(),
  promise_dismiss: z.boolean(),
  promise_done: z.boolean(),
  promises: S.listOf(S.Task),
  read_source: S.SourceLines,
  refresh_source: S.SourceStats,
  remove_source: z.boolean(),
  rename_source: z.string(),
  scan: S.listOf(S.Entity),
  search_sessions: S.listOf(S.SessionHit),
  session_connected: z.boolean(),
  set_call_language: z.string(),
  set_crash_reports: z.boolean(),
  set_voice: z.boolean(),
  set_voice_name: z.string(),
  source_projects: S.listOf(S.SourceProject),
  sources_list: S.listOf(S.SourceItem),
  stats: S.StoreStats,
  timeline: S.listOf(S.TimelineEvent),
  timeline_query: S.listOf(S.TimelineHit),
  transcribe_piece: S.PieceTranscript,
  voice_name: z.string(),
  voice_setting: z.boolean(),
} satisfies Partial<Record<keyof CommandArgs, z.ZodType>>;

/** Every event the application sends to the pages (src/base/page_events.h says what each carries). */
export const pageEvents = [
  "panel",
  "index",
  "voice-audio",
  "voice-ended",
  "field-shown",
  "field-key",
  "today-shown",
  "field-shortcut",
  "field-hush",
  "timeline-forgotten",
] as const;
export type PageEvent = (typeof pageEvents)[number];

/** The shape of each event's payload: listenEvent parses it there. */
export const eventPayloads = {
  "panel": z.string(),
  "index": S.listOf(S.ImportJob),
  "voice-audio": z.string(),
  "voice-ended": z.null(),
  "field-shown": z.boolean(),
  "field-key": z.boolean(),
  "today-shown": z.boolean(),
  "field-shortcut": S.ShortcutState,
  "field-hush": z.null(),
  "timeline-forgotten": z.boolean(),
} satisfies Record<PageEvent, z.ZodType>;

/** Every operation of the shell itself that a page may call (src/config/app_config.h). */
export const shellOperations = [
  "app.version",
  "window.hide",
  "window.startDragging",
  "dialog.openFolder",
  "opener.openUrl",
  "opener.reveal",
  "updater.check",
  "updater.install",
  "process.relaunch",
  "field.shortcut",
  "field.speaking",
] as const;
export type ShellOperation = (typeof shellOperations)[number];

/** The shape of each shell operation's answer: shellOp parses it there. */
export const shellAnswers = {
  "app.version": z.string(),
  "window.hide": z.null(),
  "window.startDragging": z.null(),
  "dialog.openFolder": S.PickedFolder,
  "opener.openUrl": z.null(),
  "opener.reveal": z.null(),
  "updater.check": S.UpdateCheck,
  "updater.install": z.null(),
  "process.relaunch": z.null(),
  "field.shortcut": S.ShortcutState,
  "field.speaking": z.null(),
} satisfies Record<ShellOperation, z.ZodType>;

/** The quick-ask shortcut until the user sets another (src/config/app_config.h). */
export const defaultShortcut = "Alt+Space";
