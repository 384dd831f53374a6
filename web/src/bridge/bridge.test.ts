import { describe, expect, test, vi } from "vitest";
import { answer, calls } from "../test/standin";
import { callCommand, callDirect, inShell, isOpenable, openLink, refusalText, serviceHeaders, serviceUrl } from "./bridge";
import { countNoun, fillText, T } from "./texts";

describe("bridge", () => {
  test("runs inside the shell when the stand-in is there", () => {
    expect(inShell).toBe(true);
  });

  test("the forgiving call gives nothing for a failure and leaves one console line", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    answer("stats", () => {
      throw new Error("The store is locked.");
    });
    expect(await callCommand("stats")).toBeUndefined();
    expect(log).toHaveBeenCalledWith("korvel: command stats failed", expect.any(Error));
    log.mockRestore();
  });

  test("the direct call carries the command's own sentence", async () => {
    answer("forget_today", () => {
      throw new Error("database is locked");
    });
    await expect(callDirect("forget_today")).rejects.toThrow("database is locked");
  });

  test("an answer is checked at the one entry: a drifted one fails, a list keeps its valid elements", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    answer("add_project", { project: "p", files: "12", commits: 0, notes: 0 });
    await expect(callDirect("add_project", { path: "/p" })).rejects.toThrow(
      "The application's answer to add_project has a form this page does not know.",
    );
    expect(await callCommand("add_project", { path: "/p" })).toBeUndefined();
    expect(log).toHaveBeenCalledWith("korvel: command add_project failed", expect.any(Error));
    answer("add_project", { project: "p", files: 12, commits: 1, notes: 2, extra: true });
    expect(await callCommand("add_project", { path: "/p" })).toEqual({ project: "p", files: 12, commits: 1, notes: 2 });
    const task = { id: "t", sessionId: "", text: "x", atMs: 0, status: "open" };
    answer("promises", [task, { ...task, status: "later" }, 3]);
    expect(await callDirect("promises")).toEqual([task]);
    answer("promises", { not: "a list" });
    expect(await callCommand("promises")).toBeUndefined();
    log.mockRestore();
  });

  test("a misspelt command, a missing or unknown argument do not type-check", () => {
    const never = () => {
      // @ts-expect-error a command the application does not have
      void callCommand("add_projects", { path: "/p" });
      // @ts-expect-error add_project needs its path
      void callCommand("add_project");
      // @ts-expect-error the key is path
      void callCommand("add_project", { folder: "/p" });
      // @ts-expect-error a flag, not a text
      void callDirect("capture_keep", { keep: "no" });
    };
    expect(typeof never).toBe("function");
  });

  test.each([
    ["wss://svc.example/", "https://svc.example"],
    ["ws://127.0.0.1:9/", "http://127.0.0.1:9"],
    ["https://svc.example//", "https://svc.example/"],
  ])("service address %s becomes %s", async (given, want) => {
    answer("api_url", given);
    expect(await serviceUrl()).toBe(want);
  });

  test("a missing service address fails with its sentence", async () => {
    answer("api_url", "");
    await expect(serviceUrl()).rejects.toThrow("Korvel's service address is missing.");
    answer("api_url", null);
    await expect(serviceUrl()).rejects.toThrow("Korvel's service address is missing.");
  });

  test("the token is asked on every request and left out when there is none", async () => {
    answer("api_token", "tok1");
    expect(await serviceHeaders()).toEqual({ "content-type": "application/json", authorization: "Bearer tok1" });
    answer("api_token", null);
    expect(await serviceHeaders()).toEqual({ "content-type": "application/json" });
    expect(calls.filter((c) => c.name === "api_token")).toHaveLength(2);
  });

  test("refusals: only 401 is the signed-out text", () => {
    expect(refusalText({ status: 401 })).toBe(T.signedOutAnswer);
    expect(refusalText({ status: 403 })).toBeUndefined();
  });

  test.each([
    ["https://x.test/a", true],
    ["http://x.test", true],
    ["/home/me/file.md", true],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    ["ftp://x.test", false],
  ])("openable %s: %s", async (text, openable) => {
    expect(isOpenable(text)).toBe(openable);
    await openLink(text);
    expect(calls.some((c) => c.name.startsWith("shell:opener"))).toBe(openable);
  });

  test("texts: placeholders and counted nouns", () => {
    expect(fillText("{n} answers, {m}", { m: "x" })).toBe(" answers, x");
    expect(fillText("{a} {b}", { a: null, b: 0 })).toBe(" 0");
    expect(countNoun(1, "call")).toBe("1 call");
    expect(countNoun(0, "call")).toBe("0 calls");
    expect(countNoun(2, "window title")).toBe("2 window titles");
  });
});
