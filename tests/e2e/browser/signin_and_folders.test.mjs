// A sign-in whose browser never comes up: the page shows the address to open,
// keeps showing it after a reload, and can cancel it; the address typed
// without a scheme reaches the development server on this computer. Then a
// destination on the second page of a folder's children is chosen in the add
// dialog, which is photographed at the smallest window size and one above it
// with a Thai source path.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  PATIENCE,
  closeAgentPage,
  drawn,
  openAgentPage,
  requireEnv,
  screenshotDir,
  stopCleanly,
  until,
} from './harness.mjs';

const PARENT = 'Branch projects';
// The server pages a folder's children 25 at a time, sorted by name.
const CHILDREN = Array.from({ length: 30 }, (_, i) => `Project ${String(i + 1).padStart(2, '0')}`);
const ON_SECOND_PAGE = 'Project 28';
const MAPPING = 'Thai reports';

let s;
let dir;
let server;
let agent;
let page;
let source;

before(async () => {
  // A browser that never shows anything: the sign-in waits for the user.
  s = await openAgentPage('tarvel-browser-e2e-signin-', {
    agentEnv: { BROWSER: '/bin/true' },
    sourceName: 'เอกสาร ใบแจ้งหนี้ 2567 📁',
  });
  ({ dir, server, agent, page, source } = s);
  fs.writeFileSync(path.join(source, 'รายงาน.txt'), 'สวัสดี\n');
});

after(() => closeAgentPage(s));

const visible = (locator, what) =>
  agent.waitedFor(what, locator.waitFor({ state: 'visible', timeout: PATIENCE }));
const signInButton = () => page.getByRole('button', { name: 'Sign in with browser' });
const waitingButton = () => page.getByRole('button', { name: 'Waiting for browser…' });
const cancelButton = () => page.getByRole('button', { name: 'Cancel sign-in' });
const addressField = () => page.getByLabel('No browser? Open this address to sign in:');
const hostAndPort = () => server.url.replace(/^http:\/\//, '');

// Starts a sign-in with the address typed without a scheme and returns the
// sign-in address the page shows.
async function beginSignIn() {
  await visible(signInButton(), 'the sign-in screen');
  await page.getByLabel(/^Server URL/).fill(hostAndPort());
  await signInButton().click();
  await visible(cancelButton(), 'the Cancel of the running sign-in');
  await visible(addressField(), 'the sign-in address on the page');
  const address = await addressField().inputValue();
  assert.ok(
    address.startsWith(`${server.url}/oauth/authorize?`),
    `the address must lead to the server's sign-in page, got ${address}`,
  );
  return address;
}

test('a waiting sign-in shows its address, survives a reload and can be cancelled', async (t) => {
  if (!s.frontEnd) {
    t.skip('this agent was built without the web front end');
    return;
  }
  const address = await beginSignIn();
  assert.equal(await waitingButton().isDisabled(), true);

  await agent.waitedFor('the reload', page.reload({ timeout: PATIENCE }));
  await visible(waitingButton(), 'the waiting state after the reload');
  await visible(addressField(), 'the sign-in address after the reload');
  assert.equal(await addressField().inputValue(), address);
  assert.equal(await page.getByLabel(/^Server URL/).inputValue(), server.url);
  await visible(page.getByRole('link', { name: 'Open in a new tab' }), 'the link to the address');

  await cancelButton().click();
  await visible(signInButton(), 'the start of the sign-in screen after Cancel');
  assert.equal(await signInButton().isEnabled(), true, 'the button must be usable again');
  assert.equal(await page.getByRole('alert').count(), 0, 'a cancel is no failure to show');
  assert.equal(await cancelButton().count(), 0);
  // The cancelled sign-in's callback is closed.
  const redirect = new URL(address).searchParams.get('redirect_uri');
  await assert.rejects(fetch(`${redirect}?code=late&state=late`), 'the callback still answers');
  assert.equal((await server.state()).active_grants, 0);
});

test('the address on the page completes the sign-in', async (t) => {
  if (!s.frontEnd) {
    t.skip('this agent was built without the web front end');
    return;
  }
  const address = await beginSignIn();
  // The user opens the address in a browser of their own.
  const browser = spawn(requireEnv('TARVEL_E2E_STAND_IN'), [address], {
    env: { ...process.env, TARVEL_E2E_BROWSER_LOG: path.join(dir, 'stand-in.log') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  browser.stdout.on('data', (c) => (output += c));
  browser.stderr.on('data', (c) => (output += c));
  const [code] = await agent.waitedFor(
    'the stand-in browser to answer the consent page',
    Promise.race([
      once(browser, 'close'),
      new Promise((_, reject) =>
        setTimeout(() => reject(new Error('the stand-in browser ran for 60 s')), PATIENCE),
      ),
    ]),
  );
  assert.equal(code, 0, output);
  await visible(page.getByRole('heading', { name: 'Sync mappings' }), 'the mappings screen');
  assert.equal(fs.readFileSync(path.join(dir, 'stand-in.log'), 'utf8'), '200 Signed in\n');
});

test('a folder on the second page of the children is chosen; the dialog fits', async (t) => {
  if (!s.frontEnd) {
    t.skip('this agent was built without the web front end');
    return;
  }
  const parent = await server.admin('POST', '/_dev/folders', { name: PARENT });
  const ids = {};
  for (const name of CHILDREN) {
    ids[name] = (await server.admin('POST', '/_dev/folders', { name, parent_id: parent.id })).id;
  }

  await page.getByRole('button', { name: 'Add mapping' }).first().click();
  const add = page.getByRole('dialog', { name: /^Add mapping/ });
  await visible(add, 'the add dialog');
  const sourceField = add.getByLabel(/^Source folder/);
  assert.equal(await sourceField.getAttribute('placeholder'), "Type the folder's full path");
  assert.equal(await add.getByRole('button', { name: 'Choose folder…' }).count(), 0);
  await sourceField.fill(source);
  await sourceField.blur();
  await add.getByLabel(/^Name/).fill(MAPPING);

  const parentRow = add
    .locator('.tree-row')
    .filter({ has: page.getByRole('button', { name: PARENT, exact: true }) });
  await visible(parentRow, `the folder ${PARENT}`);
  await parentRow.getByRole('button', { name: 'Expand' }).click();
  await visible(add.getByRole('button', { name: 'Project 25', exact: true }), 'the first page');
  assert.equal(await add.getByRole('button', { name: ON_SECOND_PAGE, exact: true }).count(), 0);
  await add.getByRole('button', { name: 'Show more folders' }).click();
  const chosen = add.getByRole('button', { name: ON_SECOND_PAGE, exact: true });
  await visible(chosen, 'the second page of the children');
  await chosen.click();
  const save = add.getByRole('button', { name: 'Add mapping', exact: true });
  await until(
    'an Add mapping button that can save',
    PATIENCE,
    () => save.isEnabled(),
    () => `(source message: ${JSON.stringify(page.url())})`,
  );

  // The buttons are in sight at each size, the fields scroll above them.
  for (const [width, height] of [
    [760, 640],
    [720, 480],
  ]) {
    await page.setViewportSize({ width, height });
    await drawn(page);
    for (const button of [save, add.getByRole('button', { name: 'Cancel', exact: true })]) {
      const box = await button.boundingBox();
      assert.ok(box !== null, 'a dialog button has no box');
      assert.ok(
        box.y >= 0 && box.y + box.height <= height && box.x + box.width <= width,
        `at ${width}×${height} a dialog button lies outside the window: ${JSON.stringify(box)}`,
      );
    }
    await page.screenshot({
      path: path.join(screenshotDir(dir), `add-dialog-thai-${width}x${height}.png`),
    });
  }

  await save.click();
  await agent.waitedFor('the dialog to close', add.waitFor({ state: 'hidden', timeout: PATIENCE }));
  await visible(page.getByText(source, { exact: true }), 'the new card with the Thai path');
  const state = await server.state();
  assert.deepEqual(
    state.mappings.map((m) => [m.name, m.directory_id]),
    [[MAPPING, ids[ON_SECOND_PAGE]]],
  );
});

test('the agent stops cleanly on SIGTERM', () => stopCleanly(s));
