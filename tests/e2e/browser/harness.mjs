// Starts what a user of the agent has in front of them: the development
// server, the real agent in headless mode (signing in through the stand-in
// browser), and Chromium on the agent's launch address. Paths of the
// binaries come from the environment (CTest sets them):
//
//   TARVEL_E2E_AGENT        the tarvel-sync-agent binary
//   TARVEL_E2E_DEVSERVER    the tarvel-devserver binary
//   TARVEL_E2E_STAND_IN     the $BROWSER stand-in that approves the consent page
//   TARVEL_E2E_CHROMIUM     Chromium (default /usr/bin/chromium)
//   SCREENSHOT_DIR          where screenshots go (default: the run's temporary folder)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

// How long a step may wait for the agent, the server or the page.
export const PATIENCE = 60_000;
// A new mapping uploads a file once two scans at least this far apart saw it
// unchanged.
export const STABLE_MS = 30_000;

export const chromiumPath = process.env.TARVEL_E2E_CHROMIUM || '/usr/bin/chromium';

// The flags keep Chromium off the network it would otherwise probe (there is
// none here, and the probes pile up) and let it run as root.
export const chromiumArgs = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function requireEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this through CTest (ctest -R e2e.browser)`);
  return value;
}

// A child process whose output is collected in a file and kept in memory,
// so that a test can wait for a line and a failure can show the output.
class Child {
  constructor(name, argv, env, logPath) {
    this.name = name;
    this.output = '';
    this.log = fs.createWriteStream(logPath);
    this.proc = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
    // 'close' comes after the last output, unlike 'exit'.
    this.exited = once(this.proc, 'close').then(([code, signal]) => ({ code, signal }));
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        this.output += chunk;
        this.log.write(chunk);
      });
    }
  }

  // The first match of `pattern` in the output; rejects when the process
  // ends first or nothing shows within `patienceMs`.
  async waitFor(pattern, patienceMs = 60_000) {
    const deadline = Date.now() + patienceMs;
    let ended = false;
    this.exited.then(() => (ended = true));
    for (;;) {
      const m = this.output.match(pattern);
      if (m) return m;
      if (ended || Date.now() > deadline) {
        throw new Error(`${this.name}: no ${pattern} in its output:\n${this.output}`);
      }
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  // Sends `signal` and waits for the exit: { code, signal }.
  async stop(signal = 'SIGTERM') {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill(signal);
    const result = await this.exited;
    if (!this.log.writableEnded) this.log.end();
    return result;
  }
}

// The development server with its admin API.
export class DevServer {
  static async start(dir) {
    const server = new DevServer();
    fs.mkdirSync(path.join(dir, 'server'), { recursive: true });
    server.child = new Child(
      'devserver',
      [
        requireEnv('TARVEL_E2E_DEVSERVER'),
        '--listen',
        '127.0.0.1:0',
        '--data',
        path.join(dir, 'server'),
      ],
      process.env,
      path.join(dir, 'devserver.log'),
    );
    server.url = (await server.child.waitFor(/serving (http:\/\/127\.0\.0\.1:\d+)/))[1];
    return server;
  }

  async admin(method, route, body) {
    const res = await fetch(this.url + route, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  state() {
    return this.admin('GET', '/_dev/state');
  }

  addFault(rule) {
    return this.admin('POST', '/_dev/faults', rule);
  }

  clearFaults() {
    return this.admin('DELETE', '/_dev/faults');
  }

  stop() {
    return this.child.stop('SIGTERM');
  }
}

const AGENT_LOG_MARK = '--- agent log ---';

// The agent in headless mode, with data and runtime folders of its own;
// `env` adds to its environment (the stand-in browser inherits it).
export class Agent {
  static async start(dir, extraEnv = {}) {
    const agent = new Agent();
    agent.dataDir = path.join(dir, 'data');
    const runtime = path.join(dir, 'runtime');
    fs.mkdirSync(agent.dataDir, { recursive: true });
    fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
    const env = {
      ...process.env,
      XDG_DATA_HOME: agent.dataDir,
      XDG_RUNTIME_DIR: runtime,
      TARVEL_SYNC_HEADLESS: '1',
      BROWSER: requireEnv('TARVEL_E2E_STAND_IN'),
      TARVEL_E2E_BROWSER_LOG: path.join(dir, 'stand-in.log'),
      ...extraEnv,
    };
    for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'TARVEL_SYNC_RELAUNCH']) delete env[name];
    agent.child = new Child(
      'agent',
      [requireEnv('TARVEL_E2E_AGENT')],
      env,
      path.join(dir, 'agent.out'),
    );
    const m = await agent.child.waitFor(
      /tarvel-sync-agent: open (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9A-Za-z_-]+) in a browser/,
    );
    agent.launchUrl = m[1];
    agent.origin = new URL(agent.launchUrl).origin;
    return agent;
  }

  // The agent's own log, for failure messages.
  logText() {
    try {
      return fs.readFileSync(path.join(this.dataDir, 'Tarvel/SyncAgent/logs/agent.log'), 'utf8');
    } catch {
      return '(no agent log)';
    }
  }

  // Awaits `wait`, which has a bound of its own; when that runs out (or it
  // fails otherwise), the error says what was waited for and carries the
  // agent's log and output.
  async waitedFor(what, wait) {
    try {
      return await wait;
    } catch (err) {
      throw this.withLog(err, `gave up waiting for ${what}`);
    }
  }

  // `err` with `context` before its message and the agent's log and output
  // after it; an error that carries them already is left as it is.
  withLog(err, context) {
    const message = err instanceof Error ? err.message : String(err);
    if (message.includes(AGENT_LOG_MARK)) return err;
    return new Error(
      `${context}: ${message}\n${AGENT_LOG_MARK}\n${this.logText()}` +
        `\n--- agent output ---\n${this.child.output}`,
      { cause: err },
    );
  }

  stop() {
    return this.child.stop('SIGTERM');
  }
}

// Settles like `promise`, or rejects once `ms` have passed, naming `what`.
export function bounded(what, ms, promise) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// Polls `check` every 100 ms until it returns something true; rejects with
// `describe()` (what was seen instead) when `ms` have passed.
export async function until(what, ms, check, describe = () => '') {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`no ${what} within ${ms / 1000} s ${describe()}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Resolves once the page has painted what it holds: its fonts loaded and two
// frames drawn since. Screenshots wait for it, so that they show the page
// drawn rather than the moment before.
export function drawn(page, ms = 60_000) {
  return bounded(
    `drawn frame of ${page.url()}`,
    ms,
    page.evaluate(async () => {
      await document.fonts.ready;
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    }),
  );
}

export function makeTempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Chromium with a fresh profile. Every page of the context records the
// Content-Security-Policy violations it sees, from the console and from the
// document's own "securitypolicyviolation" events.
export async function launchBrowser(dir) {
  const profile = path.join(dir, 'chromium-profile');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
    viewport: { width: 1100, height: 760 },
  });
  // A loaded machine may take longer than Playwright's 30 s for a click or
  // a page to load; the test's own waits are as patient.
  context.setDefaultTimeout(60_000);
  const cspViolations = [];
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} blocked ${e.blockedURI}`);
    });
  });
  const watch = (page) =>
    page.on('console', (msg) => {
      const text = msg.text();
      if (/Content Security Policy|CSP violation/i.test(text)) cspViolations.push(text);
    });
  context.pages().forEach(watch);
  context.on('page', watch);
  return { context, cspViolations };
}

export function screenshotDir(fallback) {
  const dir = process.env.SCREENSHOT_DIR || path.join(fallback, 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// The violations of the page (or of the part given by `include`) with impact
// serious or critical, as readable lines.
export async function seriousA11yViolations(page, include) {
  const { default: AxeBuilder } = await import('@axe-core/playwright');
  let builder = new AxeBuilder({ page });
  if (include) builder = builder.include(include);
  const result = await builder.analyze();
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map(
      (v) =>
        `${v.impact} ${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`,
    );
}

// Writes `files` ({ relative path: content }) under `root`.
export function writeFiles(root, files) {
  for (const [rel, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), content);
  }
}

// The script-src the browser enforces: script-src, else default-src.
export function effectiveScriptSrc(csp) {
  const directives = new Map(
    csp
      .split(';')
      .map((d) => d.trim().split(/\s+/))
      .filter((d) => d[0])
      .map(([name, ...values]) => [name.toLowerCase(), values]),
  );
  return directives.get('script-src') ?? directives.get('default-src') ?? null;
}

// What the bridge serves in place of the front end in a build without it.
const PLACEHOLDER_PAGE = 'The user interface is not part of this build yet';

// A temporary folder (named from `prefix`) with a source folder in it
// (`sourceName`), the development server, the agent (`agentEnv` adds to its
// environment) and Chromium on the agent's launch page. `beforeOpen(page)`
// runs before the launch page loads. Returns { dir, source, server, agent,
// context, cspViolations, page, frontEnd }; frontEnd is false when the agent
// serves its placeholder page. What started is stopped again if a later part
// fails.
export async function openAgentPage(
  prefix,
  { agentEnv = {}, sourceName = 'source', beforeOpen = () => {} } = {},
) {
  const dir = makeTempDir(prefix);
  const s = { dir, source: path.join(dir, sourceName), frontEnd: false };
  try {
    fs.mkdirSync(s.source);
    s.server = await DevServer.start(dir);
    s.agent = await Agent.start(dir, agentEnv);
    ({ context: s.context, cspViolations: s.cspViolations } = await launchBrowser(dir));
    s.page = s.context.pages()[0] ?? (await s.context.newPage());
    beforeOpen(s.page);
    await s.agent.waitedFor(
      'the launch page',
      s.page.goto(s.agent.launchUrl, { timeout: PATIENCE }),
    );
    s.frontEnd = !(await s.page.content()).includes(PLACEHOLDER_PAGE);
    return s;
  } catch (err) {
    await closeAgentPage(s);
    throw err;
  }
}

// Closes the browser and stops the agent and the server of `openAgentPage`;
// the temporary folder goes too unless TARVEL_E2E_KEEP=1.
export async function closeAgentPage(s) {
  if (!s) return;
  await s.context?.close();
  await s.agent?.stop();
  await s.server?.stop();
  if (process.env.TARVEL_E2E_KEEP !== '1') fs.rmSync(s.dir, { recursive: true, force: true });
}

// Closes the browser, then stops the agent with SIGTERM: it must exit by
// itself with status 0.
export async function stopCleanly(s) {
  await s.context.close();
  s.context = null;
  const { code, signal } = await s.agent.stop();
  assert.equal(signal, null, s.agent.logText());
  assert.equal(code, 0, s.agent.child.output);
}

// Waits for the first element of `locator` to show (waitVisible) or to go
// (waitGone); `what` names it in the failure, which carries the agent's log.
export function waitVisible(
  agent,
  locator,
  { what = `${locator} to show`, timeout = PATIENCE } = {},
) {
  return agent.waitedFor(what, locator.first().waitFor({ state: 'visible', timeout }));
}

export function waitGone(agent, locator, { what = `${locator} to go`, timeout = PATIENCE } = {}) {
  return agent.waitedFor(what, locator.first().waitFor({ state: 'hidden', timeout }));
}

// Waits until the server holds a document at `rel` (relative to the mapping).
export async function waitUploaded(server, agent, rel, timeout) {
  let seen = [];
  await agent.waitedFor(
    `${rel} on the server`,
    until(
      `${rel} on the server`,
      timeout,
      async () => {
        seen = (await server.state()).documents.map((d) => d.relative_path);
        return seen.includes(rel);
      },
      () => `(documents: ${JSON.stringify(seen)})`,
    ),
  );
}

// Signs in from the sign-in screen with the stand-in browser approving, and
// waits for the mappings screen.
export async function signIn(page, server, agent) {
  const button = page.getByRole('button', { name: 'Sign in with browser' });
  await waitVisible(agent, button, { what: 'the sign-in screen' });
  await page.getByLabel(/^Server URL/).fill(server.url);
  await button.click();
  await waitVisible(agent, page.getByRole('heading', { name: 'Sync mappings' }), {
    what: 'the mappings screen',
  });
}

// Adds a mapping of `source` named `name` to the top-level folder
// `destination` through the add dialog, and waits for the dialog to close.
export async function addMapping(page, agent, { source, name, destination }) {
  await page.getByRole('button', { name: 'Add mapping' }).first().click();
  const add = page.getByRole('dialog', { name: /^Add mapping/ });
  await waitVisible(agent, add, { what: 'the add dialog' });
  const sourceField = add.getByLabel(/^Source folder/);
  await sourceField.fill(source);
  await sourceField.blur();
  await add.getByLabel(/^Name/).fill(name);
  const folder = add.getByRole('button', { name: destination, exact: true });
  await waitVisible(agent, folder, { what: 'the destination in the tree' });
  await folder.click();
  await add.getByRole('button', { name: 'Add mapping', exact: true }).click();
  await waitGone(agent, add, { what: 'the add dialog to close' });
}

// Once the page has drawn a frame, a screenshot of it (the whole page unless
// `fullPage` is false) named `name` in the screenshot folder.
export async function screenshot(page, dir, name, { fullPage = true } = {}) {
  await drawn(page);
  await page.screenshot({ path: path.join(screenshotDir(dir), name), fullPage });
}
