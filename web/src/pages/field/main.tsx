import { createRoot } from "react-dom/client";
import "../../ui";
import "./field.css";
import { AskPanel } from "./AskPanel";

// Two address parameters the application never sets, for looking at the page: "now" (the
// reference time) and "woke" (offer "Where was I?" whenever there are events).
const params = new URLSearchParams(location.search);
const given = params.get("now");
const now = given && !isNaN(new Date(given).getTime()) ? new Date(given) : undefined;

createRoot(document.getElementById("root")!).render(<AskPanel now={now} woke={params.has("woke")} />);
