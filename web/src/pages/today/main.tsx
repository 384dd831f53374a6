import { createRoot } from "react-dom/client";
import "../../ui";
import "./today.css";
import { TodayPage } from "./TodayPage";

// The page's day: the "now" query parameter when given, else the moment of loading.
function pageDay(): Date {
  const given = new URLSearchParams(location.search).get("now");
  const d = given ? new Date(given) : new Date();
  return isNaN(d.getTime()) ? new Date() : d;
}

createRoot(document.getElementById("root")!).render(<TodayPage initialDay={pageDay()} />);
