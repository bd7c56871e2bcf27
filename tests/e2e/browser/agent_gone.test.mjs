// What the page says when things around it fail: a server answering 503
// shows as offline with its answer, not as an idle mapping; an agent that
// has stopped is said to be gone, and the page offers nothing to click.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  PATIENCE,
  closeAgentPage,
  openAgentPage,
  screenshot,
  signIn,
  waitGone,
  waitVisible,
} from './harness.mjs';

// The page must tell within this long that the agent is gone (it tries the
// event stream again after half a second).
const NOTICE_MS = 10_000;
const MAPPING = 'Outage check';

let s;
let failed = null;

before(async () => {
  s = await openAgentPage('tarvel-browser-e2e-gone-');
});

after(() => closeAgentPage(s));

const visible = (locator, timeout = PATIENCE) => waitVisible(s.agent, locator, { timeout });
const gone = (locator) => waitGone(s.agent, locator);
const shot = (name) => screenshot(s.page, s.dir, name);
const card = () => s.page.getByRole('article', { name: MAPPING });
const headerChip = (label) =>
  s.page.getByRole('banner').locator('.chip').getByText(label, { exact: true });

// Each step starts where the one before left the page.
const step = (name, fn) =>
  test(name, { timeout: 240_000 }, async (t) => {
    if (!s.frontEnd) {
      t.skip('this agent was built without the web front end');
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
      throw s.agent.withLog(err, name);
    }
  });

step('sign in and add a mapping', async () => {
  const { page, source } = s;
  await signIn(page, s.server, s.agent);
  await page.getByRole('button', { name: 'Add mapping' }).first().click();
  const add = page.getByRole('dialog', { name: /^Add mapping/ });
  await visible(add);
  const sourceField = add.getByLabel(/^Source folder/);
  await sourceField.fill(source);
  await sourceField.blur();
  await add.getByLabel(/^Name/).fill(MAPPING);
  await visible(add.getByRole('button', { name: 'Finance', exact: true }));
  await add
    .locator('*')
    .filter({ has: page.getByRole('button', { name: 'Finance', exact: true }) })
    .filter({ has: page.getByRole('button', { name: 'Expand' }) })
    .last()
    .getByRole('button', { name: 'Expand' })
    .click();
  await add.getByRole('button', { name: 'Invoices', exact: true }).click();
  await add.getByRole('button', { name: 'Add mapping', exact: true }).click();
  await gone(add);
  await visible(card().locator('.chip').getByText('Idle', { exact: true }));
  await visible(headerChip('Connected'));
});

step('a server answering 503 shows as offline with its answer, and recovers', async () => {
  const { server } = s;
  // Every request to the server fails, as during maintenance.
  await server.addFault({ status: 503, count: -1 });
  await card().getByRole('button', { name: 'Scan now' }).click();
  await visible(
    card()
      .getByRole('note')
      .getByText(/server cannot be reached.*503/),
  );
  await visible(card().locator('.chip').getByText('Offline', { exact: true }));
  await visible(headerChip('Offline'));
  assert.equal(await card().locator('.chip').getByText('Idle', { exact: true }).count(), 0);
  await shot('server-503-offline.png');

  await server.clearFaults();
  await card().getByRole('button', { name: 'Scan now' }).click();
  await visible(card().locator('.chip').getByText('Idle', { exact: true }));
  await gone(card().getByRole('note'));
  await visible(headerChip('Connected'));
});

step('the page says the agent is not running once it stops, and offers nothing', async () => {
  const { agent, page } = s;
  const { code } = await agent.stop();
  assert.equal(code, 0, agent.child.output);
  await visible(page.getByText('The sync agent is not running', { exact: true }), NOTICE_MS);
  await visible(page.getByText(/open the address it prints/));
  // Nothing that would call the agent; a toast from before may still be
  // dismissed.
  const offered = await page.evaluate(() =>
    [...document.querySelectorAll('button')]
      .filter((b) => b.closest('[aria-label="Notifications"]') === null)
      .map((b) => b.textContent),
  );
  assert.deepEqual(offered, [], 'buttons still offered');
  await shot('agent-not-running.png');
});
