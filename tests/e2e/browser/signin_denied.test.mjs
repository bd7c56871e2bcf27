// A sign-in that the user turns down in the browser: the sign-in screen
// says why and lets them try again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { PATIENCE, closeAgentPage, openAgentPage, screenshot, stopCleanly } from './harness.mjs';

let s;

before(async () => {
  // The stand-in answers the consent page with "Deny".
  s = await openAgentPage('tarvel-browser-e2e-denied-', {
    agentEnv: { TARVEL_E2E_CONSENT: 'deny' },
  });
});

after(() => closeAgentPage(s));

test('a sign-in denied in the browser shows why and can be tried again', async (t) => {
  if (!s.frontEnd) {
    t.skip('this agent was built without the web front end');
    return;
  }
  const { agent, page, server } = s;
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
  await screenshot(page, s.dir, 'sign-in-denied.png');
  assert.match(page.url(), /#\/login$/);
  assert.equal(await signIn.isEnabled(), true, 'the button must be usable again');
  assert.equal(await page.getByLabel(/^Server URL/).inputValue(), server.url);
  assert.equal(
    fs.readFileSync(path.join(s.dir, 'stand-in.log'), 'utf8'),
    '200 Sign-in cancelled\n',
  );
  assert.equal((await server.state()).active_grants, 0);
});

test('the agent stops cleanly on SIGTERM', () => stopCleanly(s));
