import { createRoot } from "react-dom/client";
import "../../ui";
import "./panel.css";
import { callCommand } from "./shared";
import { errorReport } from "./frame/errorReport";
import { Frame } from "./frame/Frame";

// Errors nobody handled become problem reports; the page itself shows nothing.
const report = (v: unknown) => void callCommand("report_error", { ...errorReport(v) });
window.addEventListener("error", (e) => report(e.error ?? e.message));
window.addEventListener("unhandledrejection", (e) => report(e.reason));
void callCommand("reports_start");

createRoot(document.getElementById("root")!).render(<Frame />);
