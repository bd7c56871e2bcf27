// What the page says when things around it fail: a server answering 503
// shows as offline with its answer, not as an idle mapping; an agent that
// has stopped is said to be gone, and the page offers nothing to click.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  Agent,
  DevServer,
  drawn,
  launchBrowser,
  makeTempDir,
  screenshotDir,
} from "./harness.mjs";

const PATIENCE = 60_000;
// The page must tell within this long that the agent is gone (it tries the
// event stream again after half a second).
const NOTICE_MS = 10_000;
const MAPPING = "Outage check";

let dir;
let server;
let agent;
let context;
let page;
let source;
let frontEnd = false;
let failed = null;

before(async () => {
  dir = makeTempDir("tarvel-browser-e2e-gone-");
  source = path.join(dir, "source");
  fs.mkdirSync(source);
  server = await DevServer.start(dir);
  agent = await Agent.start(dir);
  ({ context } = await launchBrowser(dir));
  page = context.pages()[0] ?? (await context.newPage());
  await agent.waitedFor(
    "the launch page",
    page.goto(agent.launchUrl, { timeout: PATIENCE }),
  );
  frontEnd = !(await page.content()).includes(
    "The user interface is not part of this build yet",
  );
});

after(async () => {
  await context?.close();
  await agent?.stop();
  await server?.stop();
  if (process.env.TARVEL_E2E_KEEP !== "1" && dir)
    fs.rmSync(dir, { recursive: true, force: true });
});

const visible = (locator, timeout = PATIENCE) =>
  agent.waitedFor(
    `${locator} to show`,
    locator.first().waitFor({ state: "visible", timeout }),
  );
const gone = (locator, timeout = PATIENCE) =>
  agent.waitedFor(
    `${locator} to go`,
    locator.first().waitFor({ state: "hidden", timeout }),
  );
const shot = async (name) => {
  await drawn(page);
  await page.screenshot({
    path: path.join(screenshotDir(dir), name),
    fullPage: true,
  });
};
const card = () => page.getByRole("article", { name: MAPPING });
const headerChip = (label) =>
  page.getByRole("banner").locator(".chip").getByText(label, { exact: true });

// Each step starts where the one before left the page.
const step = (name, fn) =>
  test(name, { timeout: 240_000 }, async (t) => {
    if (!frontEnd) {
      t.skip("this agent was built without the web front end");
      return;
    }
    if (failed) {
      t.skip(`the step "${failed}" failed`);
      return;
    }
    try {
      await fn();
    } catch (err) {
      failed = name;
      throw agent.withLog(err, name);
    }
  });

step("sign in and add a mapping", async () => {
  await page.getByLabel(/^Server URL/).fill(server.url);
  await page.getByRole("button", { name: "Sign in with browser" }).click();
  await visible(page.getByRole("heading", { name: "Sync mappings" }));
  await page.getByRole("button", { name: "Add mapping" }).first().click();
  const add = page.getByRole("dialog", { name: /^Add mapping/ });
  await visible(add);
  const sourceField = add.getByLabel(/^Source folder/);
  await sourceField.fill(source);
  await sourceField.blur();
  await add.getByLabel(/^Name/).fill(MAPPING);
  await visible(add.getByRole("button", { name: "Finance", exact: true }));
  await add
    .locator("*")
    .filter({ has: page.getByRole("button", { name: "Finance", exact: true }) })
    .filter({ has: page.getByRole("button", { name: "Expand" }) })
    .last()
    .getByRole("button", { name: "Expand" })
    .click();
  await add.getByRole("button", { name: "Invoices", exact: true }).click();
  await add.getByRole("button", { name: "Add mapping", exact: true }).click();
  await gone(add);
  await visible(card().locator(".chip").getByText("Idle", { exact: true }));
  await visible(headerChip("Connected"));
});

step(
  "a server answering 503 shows as offline with its answer, and recovers",
  async () => {
    // Every request to the server fails, as during maintenance.
    await server.addFault({ status: 503, count: -1 });
    await card().getByRole("button", { name: "Scan now" }).click();
    await visible(
      card()
        .getByRole("note")
        .getByText(/server cannot be reached.*503/),
    );
    await visible(
      card().locator(".chip").getByText("Offline", { exact: true }),
    );
    await visible(headerChip("Offline"));
    assert.equal(
      await card().locator(".chip").getByText("Idle", { exact: true }).count(),
      0,
    );
    await shot("server-503-offline.png");

    await server.clearFaults();
    await card().getByRole("button", { name: "Scan now" }).click();
    await visible(card().locator(".chip").getByText("Idle", { exact: true }));
    await gone(card().getByRole("note"));
    await visible(headerChip("Connected"));
  },
);

step(
  "the page says the agent is not running once it stops, and offers nothing",
  async () => {
    const { code } = await agent.stop();
    assert.equal(code, 0, agent.child.output);
    await visible(
      page.getByText("The sync agent is not running", { exact: true }),
      NOTICE_MS,
    );
    await visible(page.getByText(/open the address it prints/));
    // Nothing that would call the agent; a toast from before may still be
    // dismissed.
    const offered = await page.evaluate(() =>
      [...document.querySelectorAll("button")]
        .filter((b) => b.closest('[aria-label="Notifications"]') === null)
        .map((b) => b.textContent),
    );
    assert.deepEqual(offered, [], "buttons still offered");
    await shot("agent-not-running.png");
  },
);
