// Browser tests of the built pages: a loopback server for the pages and a fake of the
// service's page-facing endpoints, Debian's chromium driven by playwright-core, and the
// stand-in bridge with scripted command answers and events pushed into the page.
//
// Nothing leaves loopback: every request to another host is refused and recorded, and
// `PageHandle.outside` must stay empty.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { mkdirSync, readFileSync, statSync } from "node:fs";
import { extname, join, normalize, resolve } from "node:path";
import { tmpdir } from "node:os";
import { afterAll, beforeAll, inject } from "vitest";
import { chromium, type Browser, type Page } from "playwright-core";
import { WebSocketServer, type WebSocket } from "ws";

/** The folder of the built pages (KORVEL_WEB_DIST, or the build made by the global set-up). */
export function webDist(): string {
  return process.env.KORVEL_WEB_DIST || inject("webDist");
}

/** Where screenshots go: KORVEL_SCREEN_DIR, else a folder under the system's temp folder. */
export function screenDir(): string {
  const dir = process.env.KORVEL_SCREEN_DIR || join(tmpdir(), "korvel-page-screens");
  mkdirSync(dir, { recursive: true });
  return dir;
}

export type ServiceReply = { status?: number; json?: unknown; body?: string; delayMs?: number };
export type ServiceHandler = (body: unknown, req: IncomingMessage) => ServiceReply | Promise<ServiceReply>;
export type ServiceRequest = { path: string; method: string; headers: IncomingMessage["headers"]; body: unknown };

/** The fake service: handlers by path, and every request it received. */
export class FakeService {
  readonly requests: ServiceRequest[] = [];
  private handlers = new Map<string, ServiceHandler>();
  /** Answers requests to `path` (for example "/agent"); a later call replaces the handler. */
  on(path: string, handler: ServiceHandler): this {
    this.handlers.set(path, handler);
    return this;
  }
  /** Answers the turns of `/agent` in order (the last one repeats). */
  script(path: string, replies: ServiceReply[]): this {
    let i = 0;
    return this.on(path, () => replies[Math.min(i++, replies.length - 1)]);
  }
  reset(): void {
    this.requests.length = 0;
    this.handlers.clear();
  }
  async handle(path: string, req: IncomingMessage, res: ServerResponse): Promise<void> {
    const raw = await readBody(req);
    let body: unknown = raw;
    try {
      body = raw ? JSON.parse(raw) : undefined;
    } catch {
      // a body that is not JSON is recorded as text
    }
    this.requests.push({ path, method: req.method ?? "", headers: req.headers, body });
    const handler = this.handlers.get(path);
    const reply: ServiceReply = handler ? await handler(body, req) : { status: 404, json: { error: "no such endpoint" } };
    if (reply.delayMs) await new Promise((r) => setTimeout(r, reply.delayMs));
    res.writeHead(reply.status ?? 200, { "content-type": reply.body !== undefined ? "text/plain" : "application/json" });
    res.end(reply.body ?? JSON.stringify(reply.json ?? {}));
  }
}

function readBody(req: IncomingMessage): Promise<string> {
  return new Promise((ok, fail) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => ok(Buffer.concat(chunks).toString("utf8")));
    req.on("error", fail);
  });
}

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".png": "image/png",
  ".svg": "image/svg+xml", ".json": "application/json", ".woff2": "font/woff2",
};

/** One voice connection the page opened: its ticket, what it sent, and a way to answer. */
export class VoiceConnection {
  readonly received: any[] = [];
  closed = false;
  constructor(readonly ticket: string, private readonly socket: WebSocket) {
    socket.on("message", (data) => {
      const text = data.toString();
      try {
        this.received.push(JSON.parse(text));
      } catch {
        this.received.push(text);
      }
    });
    socket.on("close", () => (this.closed = true));
  }
  send(message: unknown): void {
    this.socket.send(typeof message === "string" ? message : JSON.stringify(message));
  }
  close(): void {
    this.socket.close();
  }
  /** The audio the page sent, as Base64 texts in order. */
  audio(): string[] {
    return this.received.filter((m) => m?.realtimeInput).map((m) => m.realtimeInput.audio.data);
  }
}

/** The service's voice websocket (/svc/voice?ticket=…): every connection, and what to do on a new one. */
export class FakeVoice {
  readonly connections: VoiceConnection[] = [];
  /** Runs for each new connection; the default confirms the set-up once it arrives. */
  onConnect: (c: VoiceConnection) => void = confirmSetup;
  reset(): void {
    this.connections.length = 0;
    this.onConnect = confirmSetup;
  }
}

/** Answers the page's set-up message with the confirmation. */
export function confirmSetup(c: VoiceConnection): void {
  const wait = setInterval(() => {
    if (c.closed) return clearInterval(wait);
    if (c.received.some((m) => m?.setup)) {
      clearInterval(wait);
      c.send({ setupComplete: {} });
    }
  }, 10);
}

/** The pages and the fake service on one loopback port; the service lives under /svc. */
export class PageServer {
  readonly service = new FakeService();
  readonly voice = new FakeVoice();
  private sockets = new WebSocketServer({ noServer: true });
  private server!: Server;
  url = "";
  constructor(private dist = webDist()) {}
  get serviceUrl(): string {
    return this.url + "/svc";
  }
  async start(): Promise<this> {
    this.server = createServer((req, res) => void this.route(req, res));
    this.server.on("upgrade", (req, socket, head) => {
      const url = new URL(req.url ?? "/", this.url);
      if (url.pathname !== "/svc/voice") return socket.destroy();
      this.sockets.handleUpgrade(req, socket, head, (ws) => {
        const c = new VoiceConnection(url.searchParams.get("ticket") ?? "", ws);
        this.voice.connections.push(c);
        this.voice.onConnect(c);
      });
    });
    await new Promise<void>((ok) => this.server.listen(0, "127.0.0.1", ok));
    const addr = this.server.address();
    if (addr === null || typeof addr === "string") throw new Error("the page server has no port");
    this.url = `http://127.0.0.1:${addr.port}`;
    return this;
  }
  async stop(): Promise<void> {
    for (const ws of this.sockets.clients) ws.terminate();
    this.sockets.close();
    this.server.closeAllConnections();
    await new Promise<void>((ok) => this.server.close(() => ok()));
  }
  private async route(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const path = new URL(req.url ?? "/", this.url).pathname;
    if (path.startsWith("/svc/")) return this.service.handle(path.slice(4), req, res);
    const file = resolve(this.dist, "." + normalize(decodeURIComponent(path)));
    try {
      if (!file.startsWith(resolve(this.dist)) || !statSync(file).isFile()) throw new Error("not a file");
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(readFileSync(file));
    } catch {
      res.writeHead(404).end();
    }
  }
}

/** Debian's chromium, headless. */
export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.KORVEL_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update",
      // the quick-ask page plays spoken answers without a click, as the desktop's web view lets it
      "--autoplay-policy=no-user-gesture-required",
    ],
  });
}

/** A scripted command: the answer (null for nothing); a thrown error answers its message as the error. */
export type CommandScript = (args: Record<string, unknown>) => unknown;
export type Call = { kind: "command" | "shell"; name: string; args: Record<string, unknown> };

export type OpenOptions = {
  /** Command answers by name; `api_url` and `api_token` default to the fake service and "test-token". */
  commands?: Record<string, CommandScript | unknown>;
  /** Shell operations by name (`window.hide`, `opener.openUrl`…); unknown ones answer null. */
  shell?: Record<string, CommandScript | unknown>;
  scheme?: "light" | "dark";
  reducedMotion?: boolean;
  viewport?: { width: number; height: number };
  query?: string;
  /** Run the page without the stand-in, as in a plain browser. */
  outsideShell?: boolean;
};

export type PageHandle = {
  page: Page;
  /** Every command and shell operation the page made, in order. */
  calls: Call[];
  /** Requests the page tried to make to anything but loopback. */
  outside: string[];
  /** Console lines of the page (errors included). */
  console: string[];
  /** Pushes an application event into the page. */
  emit(name: string, payload: unknown): Promise<void>;
  /** Replaces or adds a scripted command answer. */
  answer(name: string, script: CommandScript | unknown): void;
  /** A screenshot into the screenshot folder; gives its path. */
  shot(name: string): Promise<string>;
  close(): Promise<void>;
};

function run(script: unknown, args: Record<string, unknown>): Promise<unknown> {
  return Promise.resolve(typeof script === "function" ? (script as CommandScript)(args) : script);
}

/** Opens one of the built pages ("today.html", "field.html", "index.html") with the stand-in bridge. */
export async function openPage(browser: Browser, server: PageServer, file: string, opts: OpenOptions = {}): Promise<PageHandle> {
  const context = await browser.newContext({
    viewport: opts.viewport ?? { width: 520, height: 640 },
    colorScheme: opts.scheme ?? "light",
    reducedMotion: opts.reducedMotion ? "reduce" : "no-preference",
    serviceWorkers: "block",
  });
  const calls: Call[] = [];
  const outside: string[] = [];
  const consoleLines: string[] = [];
  const commands: Record<string, unknown> = { api_url: server.serviceUrl, api_token: "test-token", ...opts.commands };
  const shellOps: Record<string, unknown> = { ...opts.shell };

  await context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === "127.0.0.1" || url.protocol === "data:" || url.protocol === "blob:") return route.continue();
    outside.push(route.request().url());
    return route.abort("blockedbyclient");
  });
  if (!opts.outsideShell) {
    await context.exposeBinding("__korvelHost", async (_source, json: string) => {
      const m = JSON.parse(json) as { kind: "command" | "shell"; command?: string; op?: string; args: Record<string, unknown> };
      const name = (m.kind === "command" ? m.command : m.op) ?? "";
      calls.push({ kind: m.kind, name, args: m.args });
      const table = m.kind === "command" ? commands : shellOps;
      if (!(name in table)) return JSON.stringify(m.kind === "command" ? { err: `Command ${name} not found` } : { ok: null });
      try {
        return JSON.stringify({ ok: (await run(table[name], m.args)) ?? null });
      } catch (e) {
        return JSON.stringify({ err: e instanceof Error ? e.message : String(e) });
      }
    });
    await context.addInitScript(() => {
      const host = (window as unknown as { __korvelHost: (s: string) => Promise<string> }).__korvelHost;
      (window as unknown as { __korvelStandIn: unknown }).__korvelStandIn = {
        postMessage: async (m: unknown) => JSON.parse(await host(JSON.stringify(m))),
      };
    });
  }
  const page = await context.newPage();
  page.on("console", (m) => consoleLines.push(m.text()));
  page.on("pageerror", (e) => consoleLines.push("pageerror: " + e.message));
  await page.goto(`${server.url}/${file}${opts.query ? "?" + opts.query : ""}`);

  return {
    page,
    calls,
    outside,
    console: consoleLines,
    emit: (name, payload) =>
      page.evaluate(([n, p]) => window.__korvelEvent?.(n as string, p), [name, payload] as const),
    answer: (name, script) => void (commands[name] = script),
    async shot(name) {
      const path = join(screenDir(), name + ".png");
      await page.screenshot({ path });
      return path;
    },
    close: () => context.close(),
  };
}

/** Waits until `test` holds, polling; fails with `what` after `ms`. */
export async function until(test: () => boolean, what: string, ms = 10_000): Promise<void> {
  const end = Date.now() + ms;
  while (!test()) {
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/** One browser and one page server for a test file, started before its tests and stopped after. */
export function useBrowserPages(): { browser: Browser; server: PageServer } {
  const env = {} as { browser: Browser; server: PageServer };
  beforeAll(async () => {
    [env.browser, env.server] = await Promise.all([launchBrowser(), new PageServer().start()]);
  });
  afterAll(async () => {
    await env.browser?.close();
    await env.server?.stop();
  });
  return env;
}
