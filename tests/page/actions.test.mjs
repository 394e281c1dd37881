// The start page's own actions: copying the setup code, the right-click menu,
// the title strip, and shell texts that must stay plain text.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { open_browser, shown, text_of } from './harness.mjs';

let browser;
before(async () => { browser = await open_browser(); });
after(async () => { await browser.close(); });

const FIRST = { ready: true, first_run: true, port: 9123, setup_code: ' AB12-CD34 ', hw_line: 'Verdict: fine' };

async function with_page(options, body) {
  const { page, context } = await browser.open_page(options);
  try {
    await context.clock.runFor(2000);
    await body(page, context);
  } finally {
    await context.close();
  }
}

const selection = (page) => page.evaluate(() => String(getSelection()));

test('copy button', async (t) => {
  // clipboard: what the asynchronous write does; command: whether the copy command works.
  // The button's label says how it went and turns back to "Copy" 1.8 s after the click.
  const CASES = [
    { name: 'clipboard write', clipboard: 'ok', command: false, label: 'Copied', copied: ['AB12-CD34'], selected: '' },
    { name: 'refused write, copy command', clipboard: 'refuse', command: true, label: 'Copied',
      copied: ['AB12-CD34'], selected: 'AB12-CD34' },
    { name: 'both refused', clipboard: 'refuse', command: false, label: 'Select it', copied: [],
      selected: 'AB12-CD34' },
  ];
  for (const c of CASES) {
    await t.test(c.name, () => with_page({ replies: [FIRST] }, async (page, context) => {
      await page.evaluate(({ clipboard, command }) => {
        window.__stub.clipboard = clipboard;
        window.__stub.copy_command = command;
        document.getElementById('copy').click();
      }, c);
      await context.clock.runFor(1799);
      assert.equal(await text_of(page, 'copy'), c.label);
      assert.deepEqual(await page.evaluate(() => window.__stub.copied), c.copied);
      assert.equal(await selection(page), c.selected);
      await context.clock.runFor(1);
      assert.equal(await text_of(page, 'copy'), 'Copy');
    }));
  }
});

test('right-click menu', async (t) => {
  // select: select the error text first; at: pointer position; menu: expected
  // top-left corner, or null when hidden; system: the default menu is left alone.
  const CASES = [
    { name: 'nothing selected: no menu at all', select: false, at: [300, 300], menu: null, system: false },
    { name: 'Shift: the system menu', select: true, shift: true, at: [300, 300], menu: null, system: true },
    { name: 'at the pointer', select: true, at: [100, 120], menu: [100, 120], system: false },
    { name: 'clamped in the lower-right corner', select: true, at: [1316, 856], menu: 'corner', system: false },
    { name: 'clamped in the upper-left corner', select: true, at: [2, 3], menu: [8, 8], system: false },
  ];
  for (const c of CASES) {
    await t.test(c.name, () => with_page({ replies: [{ error: 'Port 9123 is taken.' }] }, async (page) => {
      await page.evaluate((select) => {
        window.addEventListener('contextmenu', (e) => { window.__system = !e.defaultPrevented; });
        window.addEventListener('mousedown', (e) => { window.__press_kept = e.defaultPrevented; });
        if (select) getSelection().selectAllChildren(document.getElementById('err'));
      }, c.select);
      if (c.shift) await page.keyboard.down('Shift');
      await page.mouse.click(c.at[0], c.at[1], { button: 'right' });
      if (c.shift) await page.keyboard.up('Shift');
      const menu = await page.evaluate(() => {
        const ctx = document.getElementById('ctx');
        const box = ctx.getBoundingClientRect();
        return {
          on: ctx.classList.contains('on'), left: box.left, top: box.top, width: box.width, height: box.height,
          focused: document.activeElement.id, system: window.__system,
        };
      });
      assert.equal(menu.system, c.system);
      assert.equal(menu.on, c.menu !== null);
      if (c.menu === null) return;
      const corner = c.menu === 'corner' ? [1320 - menu.width - 8, 860 - menu.height - 8] : c.menu;
      assert.deepEqual([menu.left, menu.top], corner);
      assert.equal(menu.focused, 'ctxcopy');
      await page.mouse.click(menu.left + 20, menu.top + 10);
      assert.equal(await page.evaluate(() => window.__press_kept), true, 'pressing the item keeps focus and selection');
      assert.equal(await selection(page), 'Port 9123 is taken.');
      assert.deepEqual(await page.evaluate(() => window.__stub.copied), ['Port 9123 is taken.']);
      assert.equal(await page.evaluate(() => document.getElementById('ctx').classList.contains('on')), false);
    }));
  }
});

test('the menu hides on a press outside, Escape and resize', async (t) => {
  const HIDE = {
    'press outside': (page) => page.mouse.click(5, 5),
    'Escape': (page) => page.keyboard.press('Escape'),
    'resize': (page) => page.setViewportSize({ width: 1000, height: 700 }),
  };
  for (const [name, hide] of Object.entries(HIDE)) {
    await t.test(name, () => with_page({ replies: [{ error: 'x' }] }, async (page) => {
      await page.evaluate(() => getSelection().selectAllChildren(document.getElementById('err')));
      await page.mouse.click(200, 200, { button: 'right' });
      assert.equal(await page.evaluate(() => document.getElementById('ctx').classList.contains('on')), true);
      await hide(page);
      // A resize reaches the page with its next rendering, not with the call.
      const open = () => page.evaluate(() => document.getElementById('ctx').classList.contains('on'));
      const deadline = Date.now() + 20000;
      while (Date.now() < deadline && await open()) await new Promise((r) => setTimeout(r, 50));
      assert.equal(await open(), false);
    }));
  }
});

test('the key hint follows the platform', async (t) => {
  const CASES = [
    { platform: 'MacIntel', hint: '\u2318C' },
    { platform: 'Linux x86_64', hint: 'Ctrl+C' },
    { platform: '', user_agent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', hint: '\u2318C' },
  ];
  for (const c of CASES) {
    await t.test(c.platform || 'empty platform', () => with_page({ platform: c.platform, user_agent: c.user_agent },
      async (page) => assert.equal(await text_of(page, 'ctxk'), c.hint)));
  }
});

test('the title strip shows only on Windows with a window handle', async (t) => {
  const WINDOWS = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36';
  const CASES = [
    { name: 'Windows', user_agent: WINDOWS, windows: true, shown: true },
    { name: 'Windows, no handle', user_agent: WINDOWS, windows: false, shown: false },
    { name: 'Linux', user_agent: undefined, windows: true, shown: false },
  ];
  for (const c of CASES) {
    await t.test(c.name, () => with_page(c, async (page) => {
      const display = await page.evaluate(() => getComputedStyle(document.getElementById('strip')).display);
      assert.equal(display, c.shown ? 'flex' : 'none');
      await page.evaluate(() => { document.getElementById('mn').click(); document.getElementById('cl').click(); });
      const calls = await page.evaluate(() => window.__stub.calls.map((x) => x.name).filter((n) => n !== 'status'));
      assert.deepEqual(calls, c.windows ? ['minimize', 'close'] : []);
    }));
  }
});

test('shell texts stay plain text', async (t) => {
  const TRAP = '<img src=x onerror="window.__ran=1">';
  const CASES = [
    { name: 'first run', reply: { ...FIRST, setup_code: '<b>AB</b>', code_path: '/s/<i>x</i>', hw_line: TRAP },
      texts: { code: '<b>AB</b>', where: 'Also saved in  /s/<i>x</i>', hw: TRAP } },
    { name: 'error', reply: { error: `line one\n${TRAP}\n  indented <b>bold</b>`, log_path: '/tmp/<i>l</i>.log' },
      texts: { err: `line one\n${TRAP}\n  indented <b>bold</b>`, logwhere: 'Log: /tmp/<i>l</i>.log' } },
    { name: 'phase', reply: { phase: `${TRAP}\u2026` }, texts: { phase: TRAP } },
  ];
  for (const c of CASES) {
    await t.test(c.name, () => with_page({ replies: [c.reply] }, async (page) => {
      const ids = Object.keys(c.texts);
      const s = await page.evaluate((list) => ({
        ran: window.__ran,
        texts: Object.fromEntries(list.map((id) => [id, document.getElementById(id).textContent])),
        elements: list.reduce((n, id) => n + document.getElementById(id).children.length, 0),
        // What the error card renders: line breaks and runs of spaces as they came.
        rendered: document.getElementById('err').innerText,
      }), ids);
      assert.deepEqual(s.texts, c.texts);
      assert.equal(s.elements, 0);
      assert.equal(s.ran, undefined);
      if (c.texts.err) assert.equal(s.rendered, c.texts.err);
    }));
  }
});

test('show the log sends show_log without waiting', () => with_page({ replies: [{ error: 'x' }] }, async (page) => {
  await page.evaluate(() => document.getElementById('showlog').click());
  const names = await page.evaluate(() => window.__stub.calls.map((c) => c.name));
  assert.deepEqual(names, ['status', 'show_log']);
}));
