import { useRef, useState, type FormEvent } from "react";
import { callCommand, callDirect } from "../shared";

type Mode = "email" | "google" | "code";

function failureText(e: unknown): string {
  const text = e instanceof Error ? e.message : String(e);
  return text.replace(/^Error: /, "");
}

/** Why to sign in, under the sign-in form in onboarding and in Settings. */
export const SIGN_IN_TEXT = "Your work stays on this computer. Signing in is what lets Korvel answer and transcribe your calls.";

export const digitsOnly = (typed: string): string => typed.replace(/\D/g, "").slice(0, 6);

function GoogleMark() {
  return (
    <svg width={16} height={16} viewBox="0 0 48 48" aria-hidden="true">
      <path fill="#EA4335" d="M24 9.5c3.5 0 6.6 1.2 9.1 3.6l6.8-6.8C35.8 2.4 30.2 0 24 0 14.6 0 6.6 5.4 2.7 13.3l7.9 6.1C12.5 13.6 17.8 9.5 24 9.5z" />
      <path fill="#4285F4" d="M46.1 24.5c0-1.6-.1-3.1-.4-4.5H24v9h12.4c-.5 2.9-2.2 5.3-4.6 6.9l7.4 5.7c4.3-4 6.9-9.9 6.9-17.1z" />
      <path fill="#FBBC05" d="M10.6 28.6A14.5 14.5 0 019.5 24c0-1.6.3-3.2.8-4.6l-7.9-6.1A24 24 0 000 24c0 3.9.9 7.5 2.6 10.7l8-6.1z" />
      <path fill="#34A853" d="M24 48c6.5 0 11.9-2.1 15.9-5.8l-7.4-5.7c-2.1 1.4-4.8 2.2-8.5 2.2-6.2 0-11.5-4.1-13.4-9.8l-8 6.1C6.6 42.6 14.6 48 24 48z" />
    </svg>
  );
}

/** Sign-in in the system browser or with a six-digit code sent by e-mail. */
export function SignInForm({ onSignedIn }: { onSignedIn: (answer: unknown) => void }) {
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [mode, setMode] = useState<Mode>("email");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const trimmed = email.trim();

  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    setError("");
    try {
      await action();
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  // Each browser sign-in is numbered; Cancel moves the number on, so the one it left
  // ends quietly: its failure shows nothing and it no longer changes the form.
  const browserRun = useRef(0);
  const google = async () => {
    const mine = ++browserRun.current;
    setBusy(true);
    setError("");
    setMode("google");
    try {
      const answer = await callDirect("auth_google");
      onSignedIn(answer); // finished in the browser after all: the application is signed in
    } catch (e) {
      if (browserRun.current === mine) setError(failureText(e));
    } finally {
      if (browserRun.current === mine) {
        setMode("email");
        setBusy(false);
      }
    }
  };
  const cancelBrowser = () => {
    browserRun.current++;
    setMode("email");
    setBusy(false);
    setError("");
    // stops the application's wait for the browser; an application without it keeps waiting unseen
    void callCommand("auth_browser_cancel");
  };
  const start = () =>
    run(async () => {
      await callDirect("auth_email_start", { email: trimmed });
      setMode("code");
    });
  const verify = () =>
    run(async () => {
      onSignedIn(await callDirect("auth_email_verify", { email: trimmed, code }));
    });
  const submit = (action: () => Promise<void>) => (e: FormEvent) => {
    e.preventDefault();
    void action();
  };

  return (
    <div className="signin">
      <button type="button" className="btn raised wide" disabled={busy} onClick={() => void google()}>
        <GoogleMark />
        {mode === "google" ? "Finish signing in in your browser…" : "Continue with Google"}
      </button>
      {mode === "google" && (
        <button type="button" className="btn quiet wide" onClick={cancelBrowser}>Cancel</button>
      )}
      <div className="divider"><span>or</span></div>
      {mode !== "code" ? (
        <form onSubmit={submit(start)}>
          <input
            type="email"
            required
            autoComplete="email"
            aria-label="Email"
            placeholder="you@example.com"
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
          <button type="submit" className="btn primary wide" disabled={busy || trimmed === ""}>Email me a code</button>
        </form>
      ) : (
        <form onSubmit={submit(verify)}>
          <p className="muted">We sent a six digit code to {trimmed}.</p>
          <input
            inputMode="numeric"
            autoComplete="one-time-code"
            maxLength={6}
            aria-label="Code"
            placeholder="000000"
            autoFocus
            value={code}
            onChange={(e) => setCode(digitsOnly(e.target.value))}
            onPaste={(e) => {
              e.preventDefault();
              setCode(digitsOnly(e.clipboardData.getData("text")));
            }}
          />
          <button type="submit" className="btn primary wide" disabled={busy || code.length !== 6}>Sign in</button>
          <div className="signin-links">
            <button type="button" className="link" onClick={() => { setMode("email"); setCode(""); }}>Use a different email</button>
            <button type="button" className="link" disabled={busy} onClick={() => void start()}>Send a new code</button>
          </div>
        </form>
      )}
      {error && <p className="alert" role="alert">{error}</p>}
    </div>
  );
}
