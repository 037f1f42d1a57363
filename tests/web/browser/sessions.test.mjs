// The Sessions view against canned native answers: the four groups, machine panels, the actions a
// row is allowed, the end dialog, and restart waves with their poll.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, servePage, openInShell, commandsOf } from './harness.mjs';
import { nativeSide, NOW } from './fixtures.mjs';

let browser;
let server;
before(async () => { browser = await launch(); server = await servePage(); });
after(async () => { await browser.close(); await server.close(); });

const argsOf = (calls, command) => calls.filter(([name]) => name === command).map(([, args]) => args);

function rows() {
  return {
    here: { rows: [
      { id: 'pid:1', group: 'running', why: 'working', acts: ['attach', 'end'], agent: 'claude-code', account: 'Work Claude', folder: '/src/app', launch_id: 'L1', session_id: 's-1', pid: 11 },
      { id: 'stop:2', group: 'needs_you', why: 'ready_to_continue', acts: ['continue'], agent: 'codex', folder: '/src/api', session_id: 's-2' },
      { id: 'launch:3', group: 'waiting', why: 'monitoring', acts: [], agent: null, folder: null },
      { id: 'closed:4', group: 'ended', why: 'closed_idle', acts: ['continue'], agent: 'codex', folder: '/src/old', session_id: 's-4' },
    ], degraded: [] },
    machines: [
      { machine: 'studio', status: 'unreachable', read_at: NOW - 30 },
      { machine: 'render', status: 'read', rows: [
        { id: 'pid:9', group: 'running', why: 'working', acts: ['end'], agent: 'codex', folder: '/w/render', launch_id: 'R9' }] },
    ],
  };
}

async function openSessions(page) {
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Sessions' }).click();
  await page.getByRole('heading', { name: 'This computer' }).waitFor();
}

test('Sessions groups rows, shows an unreachable machine, offers only the listed acts and ends with a target', async () => {
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    session_rows: rows,
    sessions_restart_status: () => { throw new Error('No restart wave has run on this computer.'); },
    session_end: () => null,
  }));
  await openSessions(page);
  const here = page.locator('section[aria-labelledby="machine-here"]');
  assert.deepEqual(await here.locator('.session-group .fold-title').allInnerTexts(), ['Needs attention', 'Running now', 'Waiting', 'Ended in the last day']);
  assert.equal(await here.locator('.session-group.is-ended .session-row').count(), 0, 'the ended group starts folded');
  const running = here.locator('.session-row', { hasText: 'app' });
  assert.deepEqual(await running.locator('.row-actions button').allInnerTexts(), ['Open here', 'Open terminal', 'Open in Orvane', 'End…']);
  assert.deepEqual(await here.locator('.session-row', { hasText: 'api' }).locator('.row-actions button').allInnerTexts(), ['Continue', 'Open terminal']);
  assert.equal(await here.locator('.session-group.is-waiting .row-actions').count(), 0);
  assert.equal(await here.locator('.session-group.is-waiting .form-note').innerText(), 'Not started by Lanternwick',
    'a row without an origin says nobody here started it');
  assert.equal(await here.locator('.session-group.is-needs_you .form-note').count(), 0, 'a stop row names no origin');

  const studio = page.locator('section[aria-labelledby="machine-studio"]');
  assert.equal(await studio.locator('.usage-error').innerText(), 'Not answering over ssh now.');
  assert.match(await studio.innerText(), /Asked /);

  const render = page.locator('section[aria-labelledby="machine-render"]');
  await render.getByRole('button', { name: 'End the session in render' }).click();
  const dialog = page.getByRole('dialog', { name: 'End this session?' });
  assert.match(await dialog.innerText(), /The session in render on render stops now/);
  await dialog.getByRole('button', { name: 'End session' }).click();
  await page.locator('.notice', { hasText: 'The session ended.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'session_end'), [{ launchId: 'R9', target: 'render' }]);
  assert.ok(!commandsOf(calls).includes('report_problem'));
  await context.close();
});

test('a first read that fails shows the error state with Retry, which reads again', async () => {
  let fail = true;
  const { page, context } = await openInShell(browser, server, nativeSide({
    session_rows: () => { if (fail) throw new Error('store unreadable'); return rows(); },
    sessions_restart_status: () => null,
  }));
  await page.locator('.account-row').first().waitFor();
  await page.getByRole('button', { name: 'Sessions' }).click();
  const failed = page.locator('section.empty-state.error-state');
  await failed.getByRole('heading', { name: 'Unable to load sessions' }).waitFor();
  assert.equal(await failed.locator('.empty-symbol').innerText(), '◇');
  fail = false;
  await failed.getByRole('button', { name: 'Retry' }).click();
  await page.getByRole('heading', { name: 'This computer' }).waitFor();
  await context.close();
});

test('a restart wave applies the plan\'s digest, reopens on a changed plan, and its poll stops at done_at', async () => {
  let applies = 0;
  let status = null;
  const { page, calls, context } = await openInShell(browser, server, nativeSide({
    session_rows: rows,
    sessions_restart_status: () => status,
    sessions_restart_plan: () => ({ restart: [{ session_id: 's-1', folder: '/src/app', how: 'in_place' }],
      skipped: [{ session_id: 's-2', folder: '/src/api', reason: 'limit' }], digest: 'plan-' + (applies + 1) }),
    sessions_restart_apply: () => {
      applies += 1;
      if (applies === 1) throw new Error('The sessions changed since that plan was made. Make a new plan, check it, then apply it.');
      status = { wave: 'w1', at: Math.floor(Date.now() / 1000), done_at: null, counts: { pending: 1, back: 0, failed: 0 },
        sessions: [{ session_id: 's-1', folder: '/src/app', state: 'pending' }] };
      return null;
    },
  }), { clock: true });
  await openSessions(page);
  await page.getByRole('button', { name: 'Restart all sessions…' }).click();
  let dialog = page.getByRole('dialog', { name: 'Restart every running session?' });
  await dialog.getByText('Left as they are').waitFor();
  assert.match(await dialog.innerText(), /stopped on a limit; it resumes when an account has room/);
  await dialog.getByRole('button', { name: 'Restart 1 session' }).click();
  dialog = page.getByRole('dialog', { name: 'Restart every running session?' });
  await dialog.getByText('The sessions changed since the last plan, so this is a new one.').waitFor();
  await dialog.getByRole('button', { name: 'Restart 1 session' }).click();
  await page.locator('.notice', { hasText: 'The restart started. Each session restarts when its current turn ends.' }).waitFor();
  assert.deepEqual(argsOf(calls, 'sessions_restart_apply'), [
    { digest: 'plan-1', reason: 'Restarted from the Sessions page' }, { digest: 'plan-2', reason: 'Restarted from the Sessions page' }]);

  await page.getByRole('heading', { name: 'Restart in progress' }).waitFor();
  assert.ok(await page.getByRole('button', { name: 'Restart all sessions…' }).isDisabled());
  const reads = () => argsOf(calls, 'sessions_restart_status').length;
  let before = reads();
  await page.clock.runFor(10000);
  await page.waitForFunction(() => true);
  assert.ok(reads() > before, 'the running wave is polled every 10 s');

  status = { ...status, done_at: Math.floor(Date.now() / 1000), counts: { back: 1, failed: 0, pending: 0 },
    sessions: [{ session_id: 's-1', folder: '/src/app', state: 'back' }] };
  await page.clock.runFor(10000);
  await page.getByRole('heading', { name: 'Last restart' }).waitFor();
  before = reads();
  await page.clock.runFor(30000);
  assert.equal(reads(), before, 'no poll once the wave is done');
  await context.close();
});
