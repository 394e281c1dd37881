// The start page's polling: what each sequence of status replies shows, when
// the next poll comes, and where the page hands the window over.
// The rule: while the server starts the page asks every 800 ms; after a failed
// call, and after a restart, it asks again in 900 ms; on a first run it asks
// every 1.2 s until the hardware line comes. An error, or ready, ends the chain.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { open_browser, shown } from './harness.mjs';

let browser;
before(async () => { browser = await open_browser(); });
after(async () => { await browser.close(); });

const FIRST = { ready: true, first_run: true, port: 9123, phase: 'Ready.' };
const LOG = '/home/u/Library/Logs/Tarnwick.log';

// replies: the status replies in order ('reject' = a failed call); the next call
// is left unanswered. next: ms from the last answered poll to the following one,
// null when the chain ended. target: the replaced location, null when none.
const CASES = [
  { name: 'a phase under way breathes and polls every 800 ms',
    replies: [{ phase: 'Starting the workspace server\u2026', port: 9000 }],
    phase: 'Starting the workspace server', dots: true, cards: [], waiting: true, next: 800, target: null },
  { name: 'no phase shows the dots alone',
    replies: [{ phase: '' }],
    phase: '', dots: true, cards: [], waiting: true, next: 800, target: null },
  { name: '"Ready." without ready shows the word alone',
    replies: [{ phase: 'Ready.' }],
    phase: 'Ready', dots: false, cards: [], waiting: true, next: 800, target: null },
  { name: 'a full stop before the ellipsis goes as well',
    replies: [{ phase: 'x.\u2026' }],
    phase: 'x', dots: true, cards: [], waiting: true, next: 800, target: null },
  { name: 'three full stops lose only the last',
    replies: [{ phase: 'x...' }],
    phase: 'x..', dots: false, cards: [], waiting: true, next: 800, target: null },
  { name: 'port 0 means 8877',
    replies: [{ ready: true, port: 0, phase: 'Ready.' }],
    phase: 'Ready', dots: false, cards: [], waiting: false, next: null, target: 'http://127.0.0.1:8877/' },
  { name: 'an empty open_url keeps the last entry path',
    replies: [{ port: 9123, open_url: '/auth/device?code=AB', phase: 'Signing in\u2026' },
      { ready: true, port: 9123, open_url: '', phase: 'Ready.' }],
    phase: 'Ready', dots: false, cards: [], waiting: false, next: null,
    target: 'http://127.0.0.1:9123/auth/device?code=AB' },
  { name: 'an error wins over ready',
    replies: [{ ready: true, error: 'The server ended.', phase: 'Ready.', log_path: LOG }],
    phase: 'Something stopped the start-up', dots: false, cards: ['err', 'again', 'logwhere'],
    waiting: false, next: null, target: null, texts: { err: 'The server ended.', logwhere: `Log: ${LOG}` } },
  { name: 'an error after a recovery, without a log path',
    replies: [{ error: 'No answer.', stopped: true }],
    phase: 'The workspace did not start again', dots: false, cards: ['err', 'again'],
    waiting: false, next: null, target: null },
  { name: 'an error wins over a first run',
    replies: [FIRST, { ...FIRST, error: 'Gone.' }],
    phase: 'Something stopped the start-up', dots: false, cards: ['err', 'again'],
    waiting: false, next: null, target: null },
  { name: 'ready with a first run waits for go and polls for the hardware line',
    replies: [{ ...FIRST, setup_code: 'AB12-CD34', code_path: '/s/appdata/setup_code.txt' }],
    phase: 'Ready \u2014 one thing to note before you begin', dots: false, cards: ['first'],
    waiting: false, next: 1200, target: null,
    texts: { code: 'AB12-CD34', where: 'Also saved in  /s/appdata/setup_code.txt', hw: 'Checking this computer\u2026' } },
  { name: 'a late hardware line stops the polling',
    replies: [FIRST, { ...FIRST, hw_line: 'Verdict: fast enough' }],
    phase: 'Ready \u2014 one thing to note before you begin', dots: false, cards: ['first'],
    waiting: false, next: null, target: null,
    texts: { code: '(see the file below)', where: '', hw: 'Verdict: fast enough' } },
  { name: 'a rejected status is asked again after 900 ms',
    replies: ['reject'],
    phase: 'Checking the workspace', dots: true, cards: [], waiting: true, next: 900, target: null },
  { name: 'a stopped server shows the notice until ready',
    replies: [{ stopped: true, phase: 'The workspace stopped \u2014 starting it again\u2026' }],
    phase: 'The workspace stopped \u2014 starting it again', dots: true, cards: ['stopped'],
    waiting: true, next: 800, target: null },
  { name: 'stopped and ready hands over',
    replies: [{ stopped: true, phase: 'The workspace stopped \u2014 starting it again\u2026' },
      { stopped: true, ready: true, port: 9123, open_url: '/', phase: 'Ready.' }],
    phase: 'Ready', dots: false, cards: [], waiting: false, next: null, target: 'http://127.0.0.1:9123/' },
  { name: 'reduced motion shows no glint',
    reduced: true, replies: [{ phase: 'Starting the workspace server\u2026' }],
    phase: 'Starting the workspace server', dots: true, cards: [], waiting: false, next: 800, target: null },
  { name: 'no bridge',
    bridge: false, replies: [],
    phase: 'Shell bridge missing', dots: false, cards: [], waiting: false, next: null, target: null },
];

test('status sequences', async (t) => {
  for (const c of CASES) {
    await t.test(c.name, async () => {
      const { page, context } = await browser.open_page({ replies: c.replies, bridge: c.bridge, reduced: c.reduced });
      try {
        await context.clock.runFor(6000);
        const s = await shown(page);
        assert.equal(s.phase, c.phase);
        assert.equal(s.dots, c.dots);
        assert.deepEqual(s.cards, c.cards);
        assert.equal(s.waiting, c.waiting);
        const answered = c.replies.length;
        assert.ok(s.polls.length === answered || s.polls.length === answered + 1, `polls: ${s.polls}`);
        const next = s.polls.length > answered ? s.polls[answered] - s.polls[answered - 1] : null;
        assert.equal(next, c.next);
        assert.deepEqual(s.navs.map((n) => n.url), c.target ? [c.target] : []);
        for (const [id, text] of Object.entries(c.texts || {}))
          assert.equal(await page.evaluate((i) => document.getElementById(i).textContent, id), text, id);
      } finally {
        await context.close();
      }
    });
  }
});

test('retry clears the error and starts one new chain 900 ms after the restart', async () => {
  const { page, context } = await browser.open_page({ replies: [{ error: 'Boom.' }, { phase: 'Waiting\u2026' }] });
  try {
    await context.clock.runFor(2000);
    const at = await page.evaluate(() => { document.getElementById('retry').click(); return performance.now(); });
    let s = await shown(page);
    assert.equal(s.phase, 'Starting the workspace server');
    assert.deepEqual(s.cards, []);
    assert.equal(s.waiting, true);
    await context.clock.runFor(899);
    assert.equal((await shown(page)).polls.length, 1);
    await context.clock.runFor(1);
    s = await shown(page);
    assert.deepEqual(s.polls.slice(1), [at + 900]);
    assert.equal(s.phase, 'Waiting');
    const names = await page.evaluate(() => window.__stub.calls.map((c) => c.name));
    assert.deepEqual(names, ['status', 'restart', 'status']);
  } finally {
    await context.close();
  }
});
