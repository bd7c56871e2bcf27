// One user's way through the agent's web front end in Chromium: sign in,
// add a mapping, watch files upload, see a failed upload, pause, resume,
// scan, delete, sign out; then the updating screen and the bridge's answers.
// The steps share one agent and one development server and run in order;
// each step starts where the one before left the screen.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  PATIENCE,
  STABLE_MS,
  closeAgentPage,
  effectiveScriptSrc,
  openAgentPage,
  screenshot,
  seriousA11yViolations,
  stopCleanly,
  waitGone,
  waitVisible,
  writeFiles,
} from './harness.mjs';

const MAPPING = 'Branch invoices';
// Whatever markup a dialog uses, for the accessibility check.
const DIALOGS = 'dialog, [role="dialog"], [role="alertdialog"]';
const DESTINATION = 'Invoices';
const FIRST_FILES = {
  'a.txt': 'alpha',
  'b.txt': 'bravo',
  'c.csv': 'x,y\n1,2\n',
  'sub/d.pdf': 'd'.repeat(200_000),
  'sub/e.txt': 'echo',
  'sub/deeper/f.txt': 'foxtrot',
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');

describe('the agent in a browser', () => {
  let s;
  let dir;
  let server;
  let agent;

  // Retries `check` (an async assertion) until it passes; when `patienceMs`
  // is over, fails with its last error and the agent's log.
  async function eventually(check, patienceMs = PATIENCE) {
    const deadline = Date.now() + patienceMs;
    for (;;) {
      try {
        return await check();
      } catch (err) {
        if (Date.now() > deadline) return agent.waitedFor(`${check}`, Promise.reject(err));
        await sleep(100);
      }
    }
  }

  const visible = (locator, timeout) => waitVisible(agent, locator, { timeout });
  const gone = (locator, timeout) => waitGone(agent, locator, { timeout });

  let page;
  let source;
  const responses = [];

  // Steps that need the front end skip in a build that serves the bridge's
  // plain page instead (configured with TARVEL_FRONTEND=OFF). Each step
  // starts where the one before it left the screen, so once one fails, the
  // rest of the way is skipped with its name.
  let failedStep = null;
  const uiStep = (name, fn, { independent = false, blocking = !independent } = {}) =>
    test(name, { timeout: 240_000 }, async (t) => {
      if (!s.frontEnd) {
        t.skip('this agent was built without the web front end');
        return;
      }
      if (failedStep && !independent) {
        t.skip(`the step "${failedStep}" failed`);
        return;
      }
      try {
        await fn(t);
      } catch (err) {
        if (blocking) failedStep = name;
        // Whatever failed (a click that found nothing to click, too), the
        // agent's log tells why.
        throw agent.withLog(err, name);
      }
    });

  // What the accessibility and keyboard checks found on the way, by what
  // was checked; each is asserted by a test of its own after the journey,
  // so that a finding there does not stop the journey.
  const findings = new Map();
  const checkedLater = (name, what) =>
    test(name, (t) => {
      if (!s.frontEnd) {
        t.skip('this agent was built without the web front end');
        return;
      }
      if (!findings.has(what) && failedStep) {
        t.skip(`not reached: the step "${failedStep}" failed`);
        return;
      }
      assert.ok(findings.has(what), `not checked: the journey did not reach ${what}`);
      assert.deepEqual(findings.get(what), [], what);
    });

  const shot = (name) => screenshot(page, dir, name);

  // The dialog (or alert dialog) whose accessible name matches `name`.
  const dialog = (name) =>
    page.getByRole('dialog', { name }).or(page.getByRole('alertdialog', { name }));

  // The mapping's card: the innermost element holding its name and its
  // actions.
  const card = (name = MAPPING) =>
    page
      .locator('*')
      .filter({ hasText: name })
      .filter({ has: page.getByRole('button', { name: 'Scan now' }) })
      .last();

  // The expand toggle in a folder's row of the tree.
  const expandToggle = (scope, folder) =>
    scope
      .locator('*')
      .filter({ has: page.getByRole('button', { name: folder, exact: true }) })
      .filter({ has: page.getByRole('button', { name: /^(Expand|Collapse)$/ }) })
      .last()
      .getByRole('button', { name: /^(Expand|Collapse)$/ })
      .first();

  // Tab and Shift+Tab, more times than the dialog has things to focus, must
  // keep the focus inside it. Records where it escaped, if it did.
  async function checkFocusTrapped(what, box) {
    const escapes = [];
    const focusable = await box.evaluate(
      (el) =>
        el.querySelectorAll(
          'button:not([disabled]), input:not([disabled]), select, textarea, a[href], [tabindex]:not([tabindex="-1"])',
        ).length,
    );
    if (focusable === 0) escapes.push('the dialog has nothing to focus');
    for (const key of ['Tab', 'Shift+Tab']) {
      for (let i = 0; i < focusable + 2 && escapes.length === 0; i++) {
        await page.keyboard.press(key);
        if (!(await box.evaluate((el) => el.contains(document.activeElement)))) {
          const where = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120));
          escapes.push(`after ${i + 1} × ${key} the focus left the dialog for ${where}`);
        }
      }
    }
    findings.set(what, escapes);
  }

  async function checkAccessible(what, include) {
    findings.set(what, await seriousA11yViolations(page, include));
  }

  // Counts every "Upload failed" toast that appears from now on, even one
  // that is gone again before anyone looks.
  async function countFailureToasts() {
    await page.evaluate(() => {
      window.__failureToasts = [];
      new MutationObserver((records) => {
        for (const r of records) {
          for (const node of r.addedNodes) {
            if (!(node instanceof Element) || !node.textContent.includes('Upload failed')) continue;
            if (window.__failureToasts.some((seen) => seen.contains(node))) continue;
            window.__failureToasts.push(node);
          }
        }
      }).observe(document.body, { childList: true, subtree: true });
    });
    return () => page.evaluate(() => window.__failureToasts.length);
  }

  before(async () => {
    s = await openAgentPage('tarvel-browser-e2e-', {
      beforeOpen: (tab) => tab.on('response', (res) => responses.push(res)),
    });
    ({ dir, server, agent, page, source } = s);
  });

  after(() => closeAgentPage(s));

  uiStep(
    'the launch address opens a session in the tab and leaves the token out of the address bar',
    async () => {
      await visible(page.getByRole('button', { name: 'Sign in with browser' }));
      const address = new URL(page.url());
      assert.equal(address.origin, agent.origin);
      assert.equal(address.pathname, '/');
      assert.equal(address.search, '', 'the launch token is still in the address bar');
      // The session lives in this tab's storage for this origin alone: no
      // cookie, which the browser would send to every port of the host, and
      // no element left in the page.
      assert.deepEqual(await s.context.cookies(), []);
      const held = await page.evaluate(() => ({
        secret: sessionStorage.getItem('tarvel-session'),
        meta: document.querySelectorAll('meta[name="tarvel-session"]').length,
      }));
      assert.match(held.secret ?? '', /^[0-9A-Za-z_-]{22,}$/);
      assert.equal(held.meta, 0);
    },
  );

  uiStep('sign in from the sign-in screen', async () => {
    const signIn = page.getByRole('button', { name: 'Sign in with browser' });
    await visible(signIn);
    await visible(page.getByText('Tarvel Sync Agent', { exact: true }));
    const serverField = page.getByLabel(/^Server URL/);
    await serverField.fill('   ');
    assert.equal(
      await signIn.isDisabled(),
      true,
      'a blank server address must keep the button disabled',
    );
    await serverField.fill(server.url);
    assert.equal(await signIn.isEnabled(), true);
    await shot('sign-in.png');
    await checkAccessible('sign-in screen');

    await signIn.click();
    await visible(page.getByRole('heading', { name: 'Sync mappings' }));
    assert.match(page.url(), /#\/dashboard$/);
    await visible(page.getByText('Connected', { exact: true }));
    await visible(page.getByText('Dev User · dev@tarvel.test', { exact: true }));
    await visible(page.getByText('No mappings yet', { exact: true }));
    await checkAccessible('mappings screen');
    const state = await server.state();
    assert.equal(state.active_grants, 1, JSON.stringify(state));
    assert.equal(state.devices.length, 1, JSON.stringify(state.devices));
  });

  uiStep('a reload of the tab keeps its session', async () => {
    await agent.waitedFor('the reloaded page', page.reload({ timeout: PATIENCE }));
    assert.equal(new URL(page.url()).search, '');
    await visible(page.getByRole('heading', { name: 'Sync mappings' }));
    await visible(page.getByText('Dev User · dev@tarvel.test', { exact: true }));
  });

  uiStep('add a mapping through the dialog', async () => {
    writeFiles(source, FIRST_FILES);
    // A slow server, so that the progress of the uploads can be watched.
    await server.addFault({
      method: 'POST',
      path_prefix: '/api/v1/sync/uploads',
      action: 'delay',
      delay_ms: 700,
      count: -1,
    });

    await page.getByRole('button', { name: 'Add mapping' }).first().click();
    const add = dialog(/^Add mapping/);
    await visible(add);
    // The top level of the server's folders: one that refuses documents
    // can be expanded but not chosen.
    await visible(add.getByRole('button', { name: 'Finance', exact: true }));
    await checkAccessible('add-mapping dialog', DIALOGS);
    await checkFocusTrapped('focus in the add-mapping dialog', add);
    const archive = add.getByRole('button', { name: 'Archive', exact: true });
    assert.equal(
      await archive.isDisabled(),
      true,
      'a folder that refuses documents must not be selectable',
    );
    assert.equal(
      await archive.evaluate((el) => el.closest('[title]')?.getAttribute('title') ?? null),
      'This folder does not accept documents',
    );
    assert.equal(await add.getByRole('button', { name: 'Shared', exact: true }).isEnabled(), true);

    // Escape closes the dialog; opened again, it starts empty.
    await add.getByLabel(/^Name/).fill('left behind');
    await page.keyboard.press('Escape');
    await gone(add);
    await page.getByRole('button', { name: 'Add mapping' }).first().click();
    await visible(add);
    assert.equal(await add.getByLabel(/^Name/).inputValue(), '');

    // A file is not a folder: the message shows and the dialog cannot save.
    const sourceField = add.getByLabel(/^Source folder/);
    const notAFolder = path.join(dir, 'devserver.log');
    await sourceField.fill(notAFolder);
    await sourceField.blur();
    await visible(add.getByText(`source path is not a directory: ${notAFolder}`));

    // Typed in headless mode, since there is no folder dialog.
    await sourceField.fill(source);
    await sourceField.blur();
    await gone(add.getByText(/source path is not a directory/));
    await add.getByLabel(/^Name/).fill(MAPPING);

    await expandToggle(add, 'Finance').click();
    const invoices = add.getByRole('button', { name: DESTINATION, exact: true });
    await visible(invoices);
    await visible(add.getByRole('button', { name: 'Receipts', exact: true }));
    await visible(add.getByRole('button', { name: 'Collapse' }));
    const save = add.getByRole('button', { name: 'Add mapping', exact: true });
    assert.equal(
      await save.isDisabled(),
      true,
      'no destination chosen yet, yet the dialog can save',
    );
    await invoices.click();
    assert.equal(await save.isEnabled(), true, 'everything filled in, yet the dialog cannot save');

    await shot('add-mapping-dialog.png');

    await save.click();
    await gone(add);
    await visible(card());
    await visible(card().getByText(source, { exact: true }));
    await visible(card().getByText(DESTINATION, { exact: true }));
    const state = await server.state();
    assert.deepEqual(
      state.mappings.map((m) => [m.name, m.directory_id]),
      [[MAPPING, 3]],
    );
  });

  uiStep('files in the source upload with progress and a completion toast', async (t) => {
    const count = Object.keys(FIRST_FILES).length;
    // The first scan finds the files; they wait to be stable. The agent
    // watches the folder and looks again by itself once they can be.
    await visible(card().getByText(new RegExp(`^${count} pending · 0 failed`)));
    await visible(
      card().getByText(new RegExp(`^Uploading [1-${count}] of ${count} files…$`)),
      STABLE_MS + PATIENCE,
    );
    await visible(card().getByText(/^\d+%$/));
    await visible(card().getByText('Syncing', { exact: true }));
    await shot('mappings-syncing.png');

    const done = page.getByText('Sync complete', { exact: true });
    await visible(done, 120_000);
    // The body counts the files of the run when the card saw the run start
    // with files pending; when the engine reported idle between two of the
    // uploads, the last part is a run of its own and the toast says only
    // where the files went.
    const toastBody = await page
      .locator('*')
      .filter({ has: page.getByText('Sync complete', { exact: true }) })
      .filter({ has: page.getByRole('button', { name: 'Dismiss' }) })
      .last()
      .innerText();
    t.diagnostic(`completion toast: ${toastBody.replace(/\n/g, ' | ')}`);
    assert.match(
      toastBody,
      // The last run's uploads, one to all of them, in the right number.
      new RegExp(
        `(^|\\n)((1 file|([2-9]|[1-9]\\d+) files) uploaded to|Synced to) ${DESTINATION}(\\n|$)`,
      ),
    );
    await shot('sync-complete.png');

    const state = await server.state();
    const stored = Object.fromEntries(state.documents.map((d) => [d.relative_path, d.sha256]));
    assert.deepEqual(
      stored,
      Object.fromEntries(Object.entries(FIRST_FILES).map(([rel, text]) => [rel, sha256(text)])),
    );
    await visible(card().getByText(/^0 pending · 0 failed · Last scan just now/));
    await gone(card().getByText(/^Uploading/));
    await server.clearFaults();
  });

  uiStep('a file the server refuses shows the failure banner and one failure toast', async () => {
    await server.addFault({
      method: 'POST',
      path_prefix: '/api/v1/sync/uploads',
      action: 'status',
      status: 415,
      code: 'ERR_FILE_TYPE_NOT_SUPPORTED',
      message: 'this kind of file is not accepted',
      count: 1,
    });
    const firedBefore = (await server.state()).counters.faults_fired;
    const failureToasts = await countFailureToasts();
    writeFiles(source, { 'refused.txt': 'not wanted' });

    // "Scan now" finds the new file at once.
    await card().getByRole('button', { name: 'Scan now' }).click();
    await visible(card().getByText(/^1 pending · 0 failed/));
    await sleep(STABLE_MS + 1_000);
    await card().getByRole('button', { name: 'Scan now' }).click();

    await visible(
      card().getByText('1 file(s) failed · อัปโหลดไม่สำเร็จ 1 ไฟล์', { exact: true }),
      120_000,
    );
    await visible(page.getByText('Upload failed', { exact: true }));
    await visible(
      page.getByText(`1 file(s) in ${MAPPING} could not be uploaded · อัปโหลดไม่สำเร็จ`, {
        exact: true,
      }),
    );
    await shot('upload-failed.png');
    await visible(card().getByText(/^0 pending · 1 failed/));
    // The toast goes by itself; the banner stays.
    await gone(page.getByText('Upload failed', { exact: true }), 30_000);
    await visible(card().getByText('1 file(s) failed · อัปโหลดไม่สำเร็จ 1 ไฟล์', { exact: true }));
    assert.equal(await failureToasts(), 1, 'one refused file, one toast');

    const state = await server.state();
    assert.equal(state.counters.faults_fired, firedBefore + 1, JSON.stringify(state.counters));
    assert.equal(state.documents.length, Object.keys(FIRST_FILES).length);
  });

  // A failure here leaves the screen usable, so the journey goes on.
  uiStep(
    'pause and resume the mapping',
    async () => {
      await card().getByRole('button', { name: 'Pause' }).click();
      const resume = card().getByRole('button', { name: 'Resume' });
      await visible(resume);
      const chip = card().getByText('Paused', { exact: true });
      let chipShown = true;
      await visible(chip, 15_000).catch(() => (chipShown = false));
      await shot('paused.png');
      await resume.click();
      await visible(card().getByRole('button', { name: 'Pause' }));
      assert.ok(chipShown, 'the button reads "Resume", but the status chip never read "Paused"');
      await gone(chip);
    },
    { blocking: false },
  );

  uiStep('delete the mapping after confirming', async () => {
    await card().getByRole('button', { name: 'Delete' }).click();
    const confirm = dialog(`Delete mapping “${MAPPING}”?`);
    await visible(confirm);
    await visible(
      confirm.getByText(
        'Syncing stops immediately. Files already uploaded stay on the server. ไฟล์ที่อัปโหลดแล้วจะไม่ถูกลบ',
      ),
    );
    await checkAccessible('delete confirmation', DIALOGS);
    await checkFocusTrapped('focus in the delete confirmation', confirm);
    // Escape is a "no": the mapping stays.
    await page.keyboard.press('Escape');
    await gone(confirm);
    await visible(card());

    await card().getByRole('button', { name: 'Delete' }).click();
    await visible(confirm);
    await confirm.getByRole('button', { name: 'Delete', exact: true }).click();
    await gone(confirm);
    await visible(page.getByText('No mappings yet', { exact: true }));
    await eventually(async () => assert.deepEqual((await server.state()).mappings, []));
    // What was uploaded stays on the server.
    assert.equal((await server.state()).documents.length, Object.keys(FIRST_FILES).length);
  });

  uiStep('sign out returns to the sign-in screen', async () => {
    await page.getByRole('button', { name: 'Sign out' }).click();
    await visible(page.getByRole('button', { name: 'Sign in with browser' }));
    assert.match(page.url(), /#\/login$/);
    await eventually(async () => assert.equal((await server.state()).active_grants, 0));
  });

  uiStep(
    'the updating screen',
    async () => {
      const updating = await s.context.newPage();
      try {
        // As the update window opens it: the launch address at #/updating,
        // in a tab of its own with a session of its own.
        await agent.waitedFor(
          'the updating page',
          updating.goto(`${agent.launchUrl}#/updating`, { timeout: PATIENCE }),
        );
        await visible(updating.getByText('Updating Tarvel Sync Agent', { exact: true }));
        await visible(updating.getByText('This only takes a moment.', { exact: true }));
        assert.equal(new URL(updating.url()).hash, '#/updating');
        assert.equal(new URL(updating.url()).search, '');
        await screenshot(updating, dir, 'updating.png');
        findings.set('updating screen', await seriousA11yViolations(updating));
      } finally {
        await updating.close();
      }
    },
    { independent: true },
  );

  checkedLater('the sign-in screen has no serious accessibility violation', 'sign-in screen');
  checkedLater('the mappings screen has no serious accessibility violation', 'mappings screen');
  checkedLater(
    'the add-mapping dialog has no serious accessibility violation',
    'add-mapping dialog',
  );
  checkedLater(
    'the delete confirmation has no serious accessibility violation',
    'delete confirmation',
  );
  checkedLater('the updating screen has no serious accessibility violation', 'updating screen');
  checkedLater(
    'Tab keeps the focus inside the add-mapping dialog',
    'focus in the add-mapping dialog',
  );
  checkedLater(
    'Tab keeps the focus inside the delete confirmation',
    'focus in the delete confirmation',
  );

  test('every page carries a Content-Security-Policy that allows no inline script', async () => {
    const pages = responses.filter((r) => r.request().resourceType() === 'document');
    assert.ok(pages.length > 0, 'no page was loaded');
    for (const res of pages) {
      const csp = (await res.allHeaders())['content-security-policy'];
      assert.ok(csp, `${res.url()}: no Content-Security-Policy`);
      const scriptSrc = effectiveScriptSrc(csp);
      assert.ok(scriptSrc, `${res.url()}: neither script-src nor default-src in ${csp}`);
      assert.ok(!scriptSrc.includes("'unsafe-inline'"), `${res.url()}: ${csp}`);
      assert.match(csp, /frame-ancestors 'none'/);
    }
  });

  uiStep(
    'the launch page is never stored, the page is revalidated and hashed assets are cached for long',
    async () => {
      const documents = responses.filter(
        (r) => r.request().resourceType() === 'document' && r.status() === 200,
      );
      const launched = documents.filter((r) => new URL(r.url()).searchParams.has('token'));
      const reloaded = documents.filter((r) => !new URL(r.url()).searchParams.has('token'));
      assert.ok(launched.length > 0, 'the launch page was not loaded');
      assert.ok(reloaded.length > 0, 'the page was not loaded without the token');
      for (const res of launched) {
        // It carries the tab's session.
        assert.equal((await res.allHeaders())['cache-control'], 'no-store', res.url());
      }
      for (const res of reloaded) {
        assert.equal((await res.allHeaders())['cache-control'], 'no-cache', res.url());
      }
      const assets = responses.filter((r) => new URL(r.url()).pathname.startsWith('/assets/'));
      assert.ok(
        assets.length >= 2,
        `expected the script and style sheet under /assets/, got ${assets.map((r) => r.url())}`,
      );
      for (const res of assets) {
        const name = path.basename(new URL(res.url()).pathname);
        // Vite names each file after a hash of its content.
        assert.match(name, /-[A-Za-z0-9_-]{8,}\.[a-z0-9]+$/, `${name} is not named by its content`);
        const cache = (await res.allHeaders())['cache-control'] ?? '';
        assert.match(cache, /max-age=31536000/, `${name}: ${cache}`);
        assert.match(cache, /immutable/, `${name}: ${cache}`);
      }
    },
    { independent: true },
  );

  test('no Content-Security-Policy violation was reported', () => {
    assert.deepEqual(s.cspViolations, []);
  });

  test('the agent stops cleanly on SIGTERM', () => stopCleanly(s));
});
