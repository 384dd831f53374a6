// What Settings loads when shown, each answer applied by itself while the view is shown.

import { useCallback, useEffect, useRef, useState } from "react";
import type { AuthStatus, Identity } from "../../../bridge";
import { errorText } from "../../../bridge";
import { callCommand, callDirect, shellOp } from "../shared";
import { useOnFocus, type PermissionSnapshot } from "../blocks/permissions";
import { useImportJobs } from "../blocks/ImportJobRow";
import type { SourceItem } from "../blocks/sourceRows";

export function useSettingsData() {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const apply = useCallback(<V,>(set: (v: V) => void) => (v: V) => live.current && set(v), []);

  const jobs = useImportJobs();
  const [sources, setSources] = useState<SourceItem[]>([]);
  const [notes, setNotes] = useState<string | null>(null);
  const [voiceOn, setVoiceOn] = useState<boolean | null>(null);
  const [voice, setVoice] = useState("female");
  const [language, setLanguage] = useState("english");
  const [identity, setIdentity] = useState<Identity | null>(null);
  const [perms, setPerms] = useState<PermissionSnapshot | null>(null);
  const [auth, setAuth] = useState<AuthStatus | null>(null);
  const [accountEmail, setAccountEmail] = useState<string | null>(null);
  const [crash, setCrash] = useState<boolean | null>(null);
  const [version, setVersion] = useState<string | null>(null);

  // Why the store cannot be read (a first start without network), when it cannot.
  const [problem, setProblem] = useState<string | undefined>(undefined);
  const loadSources = useCallback(async () => {
    try {
      const list = await callDirect("sources_list");
      apply(setProblem)(undefined);
      if (list) apply(setSources)(list);
    } catch (e) {
      apply(setProblem)(errorText(e));
    }
  }, [apply]);

  const loadAuth = useCallback(async () => {
    const a = await callCommand("auth_status");
    const state: AuthStatus = a?.signedIn ? { signedIn: true, email: a.email } : { signedIn: false, email: null };
    apply(setAuth)(state);
    if (!state.signedIn) return;
    const account = await callCommand("account");
    apply(setAccountEmail)(account?.email ?? null);
  }, [apply]);

  const loadPermissions = useCallback(() => {
    void callCommand("capture_permissions").then((s) => {
      if (s) apply(setPerms)(s);
    });
  }, [apply]);

  const onFocus = useCallback(() => {
    loadPermissions();
    void loadAuth();
  }, [loadPermissions, loadAuth]);
  useOnFocus(onFocus);

  useEffect(() => {
    void callCommand("notes_access").then((a) => a !== undefined && apply(setNotes)(a));
    void callCommand("voice_setting").then((a) => a !== undefined && apply(setVoiceOn)(a));
    void callCommand("voice_name").then((a) => !!a && apply(setVoice)(a));
    void callCommand("call_language").then((a) => !!a && apply(setLanguage)(a));
    void callCommand("crash_reports_setting").then((a) => a !== undefined && apply(setCrash)(a));
    void shellOp("app.version").then(
      (a) => typeof a === "string" && apply(setVersion)(a),
      () => {
        // an unknown version shows the product name
      },
    );
  }, [apply]);

  // The list of sources again whenever the number of import jobs changes (and at first).
  useEffect(() => void loadSources(), [jobs.length, loadSources]);
  // Identities again whenever the number of sources changes (and at first).
  useEffect(() => {
    void callCommand("identity_summary").then((i) => i && apply(setIdentity)(i));
  }, [sources.length, apply]);

  return {
    live, jobs, sources, loadSources, notes, voiceOn, setVoiceOn, voice, setVoice, language, setLanguage, identity,
    perms, setPerms, auth, accountEmail, setAccountEmail, loadAuth, crash, setCrash, version, problem,
  };
}
