// The hand-over: never before the crest has arrived, then after the fade (and
// the glide back, when a card leaves), with exactly one location replacement.
// The rule: the crest arrives 1.5 s after the page's script starts (0.5 s with
// reduced motion) and the page leaves no sooner than 60 ms after that; it
// first fades for 380 ms, or glides back for 620 ms when a card leaves, and
// with reduced motion it leaves at once.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { open_browser, shown } from './harness.mjs';

let browser;
before(async () => { browser = await open_browser(); });
after(async () => { await browser.close(); });

const READY = { ready: true, port: 9123, open_url: '/', phase: 'Ready.' };
const FIRST = { ...READY, first_run: true, setup_code: 'AB12-CD34', hw_line: 'Verdict: fine' };
const WAIT = { phase: 'Waiting for the workspace server\u2026' };

const click_go = (page) => page.evaluate(() => document.getElementById('go').click());

// go_at: when to click `go` (ms after the script started), if at all.
// leaves_at: when the location is replaced (ms after the script started).
const CASES = [
  { name: 'ready at once: arrival + 60 ms, then the 380 ms fade', replies: [READY], leaves_at: 1560 + 380 },
  { name: 'ready after the arrival: the fade only', replies: [WAIT, WAIT, WAIT, READY], leaves_at: 2400 + 380 },
  { name: 'go after the arrival: the 620 ms glide back', replies: [FIRST], go_at: 3000, leaves_at: 3000 + 620 },
  { name: 'go before the arrival waits for it', replies: [FIRST], go_at: 200, leaves_at: 1560 + 620 },
  { name: 'reduced motion: arrival 500 ms, then at once', reduced: true, replies: [READY], leaves_at: 560 },
  { name: 'reduced motion and go: no glide', reduced: true, replies: [FIRST], go_at: 100, leaves_at: 560 },
];

test('hand-over timing', async (t) => {
  for (const c of CASES) {
    await t.test(c.name, async () => {
      const { page, context, start } = await browser.open_page({ replies: c.replies, reduced: c.reduced });
      try {
        if (c.go_at !== undefined) {
          await context.clock.runFor(c.go_at);
          await click_go(page);
        }
        await context.clock.runFor(c.leaves_at - (c.go_at ?? 0) - 1);
        assert.deepEqual((await shown(page)).navs, [], 'left too early');
        await context.clock.runFor(1);
        const [nav, ...more] = (await shown(page)).navs;
        assert.deepEqual(more, []);
        assert.equal(nav.at - start, c.leaves_at);
        assert.equal(nav.type, 'replace');
        assert.equal(nav.url, 'http://127.0.0.1:9123/');
        const leaving = await page.evaluate(() => ({
          leaving: document.body.classList.contains('leaving'),
          cards: document.querySelectorAll('.stage > .on').length,
        }));
        assert.deepEqual(leaving, { leaving: true, cards: 0 });
      } finally {
        await context.close();
      }
    });
  }
});

test('one location replacement, whatever arrives meanwhile', async (t) => {
  // A status call is under way when go is clicked; its ready answer, later
  // polls and a second click must not leave again.
  const CASES = [
    { name: 'ready answer after go', late: READY },
    { name: 'error answer after go', late: { error: 'Gone.' } },
  ];
  for (const c of CASES) {
    await t.test(c.name, async () => {
      const { page, context } = await browser.open_page({ replies: [{ ...FIRST, hw_line: '' }, 'hold'] });
      try {
        await context.clock.runFor(1300);
        assert.equal((await shown(page)).polls.length, 2, 'the hardware poll is under way');
        await click_go(page);
        await page.evaluate((reply) => window.__stub.released.shift()(reply), c.late);
        await click_go(page);
        await context.clock.runFor(5000);
        const s = await shown(page);
        assert.deepEqual(s.navs.map((n) => n.url), ['http://127.0.0.1:9123/']);
        assert.equal(s.polls.length, 2);
        assert.deepEqual(s.cards, []);
        assert.equal(s.phase, 'Ready \u2014 one thing to note before you begin', 'the late answer is not shown');
      } finally {
        await context.close();
      }
    });
  }
});
