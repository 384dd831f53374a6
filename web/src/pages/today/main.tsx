import { createRoot } from "react-dom/client";
import "../../ui";
import "./today.css";
import { TodayPage, type PageDay } from "./TodayPage";

// The page's day: the "now" query parameter when given (kept), else the moment of
// loading, and later the moment of each showing.
function pageDay(): PageDay {
  const given = new URLSearchParams(location.search).get("now");
  const d = given ? new Date(given) : undefined;
  return d && !isNaN(d.getTime()) ? { date: d, fixed: true } : { date: new Date(), fixed: false };
}

createRoot(document.getElementById("root")!).render(<TodayPage initialDay={pageDay()} />);
