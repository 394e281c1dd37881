// The start page's look where it can go wrong unnoticed: the embedded font,
// the arrival, and where the column sits at the window sizes the shell allows.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { open_browser } from './harness.mjs';

let browser;
before(async () => { browser = await open_browser(); });
after(async () => { await browser.close(); });

test('the wordmark font comes from the page itself', async () => {
  const { page, context } = await browser.open_page();
  try {
    const font = await page.evaluate(async () => {
      await document.fonts.load('600 36px "TW Wordmark"', 'TARNWICK STUDIO');
      return {
        loaded: document.fonts.check('600 36px "TW Wordmark"', 'TARNWICK STUDIO'),
        used: getComputedStyle(document.querySelector('.word')).fontFamily.startsWith('"TW Wordmark"'),
      };
    });
    assert.deepEqual(font, { loaded: true, used: true });
  } finally {
    await context.close();
  }
});

test('arriving pieces stay unseen through their delay', async () => {
  // Each arrival animation, stopped at its start (inside its delay), must show its "from" state.
  const { page, context } = await browser.open_page();
  try {
    const start = await page.evaluate(() => {
      for (const a of document.getAnimations()) { a.pause(); a.currentTime = 0; }
      const style = (sel) => getComputedStyle(document.querySelector(sel));
      return {
        ring: [...document.querySelectorAll('.cr-trace')].map((c) => getComputedStyle(c).strokeDashoffset),
        face: style('.cr-face').opacity, mono: style('.cr-mono').opacity,
        word: style('.word').opacity, line: style('.line').opacity,
      };
    });
    assert.deepEqual(start, { ring: ['186px', '186px'], face: '0', mono: '0', word: '0', line: '0' });
  } finally {
    await context.close();
  }
});

test('layout at the window sizes the shell allows', async (t) => {
  // crest: the crest's side; word_size: the wordmark's font size, both in px.
  const CASES = [
    { width: 1320, height: 860, crest: 180.6, word_size: 36 },
    { width: 920, height: 620, crest: 130.2, word_size: 26.35 },
    { width: 560, height: 620, crest: 120, word_size: 23.8 },
  ];
  for (const c of CASES) {
    await t.test(`${c.width} x ${c.height}`, async () => {
      const { page, context } = await browser.open_page({
        replies: [{ phase: 'Waiting\u2026' }, { error: 'One\nTwo\nThree' }],
        viewport: { width: c.width, height: c.height },
      });
      try {
        await context.clock.runFor(100);
        const measure = () => page.evaluate(() => {
          const box = (sel) => document.querySelector(sel).getBoundingClientRect();
          const head = box('#head'), word = box('.word'), err = box('#err');
          return {
            head_mid: head.top + head.height / 2, crest: box('.crest').width,
            word_size: parseFloat(getComputedStyle(document.querySelector('.word')).fontSize),
            word_lines: Math.round(word.height / (parseFloat(getComputedStyle(document.querySelector('.word')).lineHeight))),
            err_width: err.width, stage_width: box('.stage').width,
          };
        });
        const alone = await measure();
        assert.ok(Math.abs(alone.head_mid - c.height / 2) < 1, 'the head sits in the middle');
        assert.ok(Math.abs(alone.crest - c.crest) < 0.1, `crest ${alone.crest}`);
        assert.ok(Math.abs(alone.word_size - c.word_size) < 0.1, `wordmark ${alone.word_size}`);
        assert.equal(alone.word_lines, 1);

        await context.clock.runFor(800);
        // Skip the glide: measure where the head comes to rest.
        await page.evaluate(() => { document.getElementById('head').style.transition = 'none'; });
        const carded = await measure();
        const added = await page.evaluate(() => [...document.querySelectorAll('.stage > .on')].reduce((sum, el) => {
          const style = getComputedStyle(el);
          return sum + el.getBoundingClientRect().height + parseFloat(style.marginTop) + parseFloat(style.marginBottom);
        }, 0));
        assert.ok(Math.abs(alone.head_mid - carded.head_mid - added / 2) < 1, 'a card moves the head up by half its height');
        assert.equal(carded.err_width, Math.min(520, carded.stage_width - 48));
      } finally {
        await context.close();
      }
    });
  }
});
