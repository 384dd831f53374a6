// What the page sends with `report_error` for an error value that reached a window listener.

export interface ErrorReport {
  message: string;
  stack: string | null;
}

export function errorReport(v: unknown): ErrorReport {
  if (v instanceof Error) {
    const text = v.name + ": " + v.message;
    return { message: text.slice(0, 2000), stack: typeof v.stack === "string" ? v.stack.slice(0, 4000) : null };
  }
  const text = v === undefined || v === null ? "unknown error" : String(v);
  return { message: text.slice(0, 2000), stack: null };
}
