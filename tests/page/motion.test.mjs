// The endless motion (the glint's orbit and the breathing dots) runs only
// while someone can see it: it stops while the page is hidden and once the
// page starts to leave, and while shown it keeps its look.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { open_browser, set_hidden } from './harness.mjs';

let browser;
before(async () => { browser = await open_browser(); });
after(async () => { await browser.close(); });

const WAIT = { phase: 'Waiting for the workspace server\u2026' };
// A phase with dots, so that they are there to stop.
const READY = { ready: true, port: 9123, open_url: '/', phase: 'Opening the workspace\u2026' };

// Every endless animation on the page, with its timing and whether it runs.
const endless = (page) => page.evaluate(() => document.getAnimations()
  .filter((a) => a.effect.getTiming().iterations === Infinity)
  .map((a) => {
    const t = a.effect.getTiming();
    return {
      name: a.animationName, duration: t.duration, delay: t.delay, easing: a.effect.getKeyframes()[0].easing,
      running: a.playState === 'running',
    };
  }));

// The look while shown: one turn of the orbit in 3.4 s after 1.5 s; each dot
// breathes over 1.6 s, the second 0.2 s and the third 0.4 s after the first.
const MOTION = [
  { name: 'twa-orbit', duration: 3400, delay: 1500, easing: 'linear' },
  { name: 'twa-dot', duration: 1600, delay: 0, easing: 'ease-in-out' },
  { name: 'twa-dot', duration: 1600, delay: 200, easing: 'ease-in-out' },
  { name: 'twa-dot', duration: 1600, delay: 400, easing: 'ease-in-out' },
];
const with_state = (running) => MOTION.map((m) => ({ ...m, running }));

// steps: what happens, in order, each followed by the motion expected after it.
const CASES = [
  {
    name: 'hidden and shown again while waiting',
    replies: [WAIT, WAIT, WAIT, WAIT],
    steps: [
      { run: 2000, running: true },
      { hide: true, running: false },
      { run: 800, running: false },
      { hide: false, running: true },
    ],
  },
  { name: 'hidden from the start', hidden: true, replies: [WAIT], steps: [{ run: 100, running: false }] },
  {
    name: 'leaving: from the fade on',
    replies: [WAIT, READY],
    steps: [
      { run: 1000, running: true },
      // The ready poll (at 800 ms) waits for the arrival: the fade starts at 1,560 ms.
      { run: 559, running: true },
      { run: 1, running: false },
      { hide: true, running: false },
      { hide: false, running: false },
    ],
  },
];

test('endless motion only while seen', async (t) => {
  for (const c of CASES) {
    await t.test(c.name, async () => {
      const { page, context } = await browser.open_page({ replies: c.replies, hidden: c.hidden });
      try {
        for (const [i, step] of c.steps.entries()) {
          if (step.run) await context.clock.runFor(step.run);
          if (step.hide !== undefined) await set_hidden(page, step.hide);
          assert.deepEqual(await endless(page), with_state(step.running), `after step ${i + 1}`);
        }
      } finally {
        await context.close();
      }
    });
  }
});
