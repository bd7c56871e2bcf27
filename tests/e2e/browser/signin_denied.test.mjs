// A sign-in that the user turns down in the browser: the sign-in screen
// says why and lets them try again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Agent, DevServer, drawn, launchBrowser, makeTempDir, screenshotDir } from './harness.mjs';

const PATIENCE = 60_000;
let dir;
let server;
let agent;
let context;
let page;
let frontEnd = false;

before(async () => {
  dir = makeTempDir('tarvel-browser-e2e-denied-');
  server = await DevServer.start(dir);
  // The stand-in answers the consent page with "Deny".
  agent = await Agent.start(dir, { TARVEL_E2E_CONSENT: 'deny' });
  ({ context } = await launchBrowser(dir));
  page = context.pages()[0] ?? (await context.newPage());
  await agent.waitedFor('the launch page', page.goto(agent.launchUrl, { timeout: PATIENCE }));
  frontEnd = !(await page.content()).includes('The user interface is not part of this build yet');
});

after(async () => {
  await context?.close();
  await agent?.stop();
  await server?.stop();
  if (process.env.TARVEL_E2E_KEEP !== '1' && dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('a sign-in denied in the browser shows why and can be tried again', async (t) => {
  if (!frontEnd) {
    t.skip('this agent was built without the web front end');
    return;
  }
  const signIn = page.getByRole('button', { name: 'Sign in with browser' });
  await agent.waitedFor('the sign-in screen', signIn.waitFor({ timeout: PATIENCE }));
  await page.getByLabel(/^Server URL/).fill(server.url);
  await signIn.click();
  await agent.waitedFor(
    'the sign-in screen to say the consent was denied',
    page
      .getByText('consent was denied in the browser (access_denied)', { exact: true })
      .waitFor({ timeout: PATIENCE }),
  );
  await drawn(page);
  await page.screenshot({
    path: path.join(screenshotDir(dir), 'sign-in-denied.png'),
    fullPage: true,
  });
  assert.match(page.url(), /#\/login$/);
  assert.equal(await signIn.isEnabled(), true, 'the button must be usable again');
  assert.equal(await page.getByLabel(/^Server URL/).inputValue(), server.url);
  assert.equal(fs.readFileSync(path.join(dir, 'stand-in.log'), 'utf8'), '200 Sign-in cancelled\n');
  assert.equal((await server.state()).active_grants, 0);
});

test('the agent stops cleanly on SIGTERM', async () => {
  await context.close();
  context = null;
  const { code, signal } = await agent.stop();
  assert.equal(signal, null);
  assert.equal(code, 0, agent.child.output);
});
