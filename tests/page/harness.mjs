// Shared fixture of the start-page tests: the page exactly as the shell's asset
// table serves it, on a loopback server, in headless Chromium with a stubbed
// page bridge and the page's clock under the test's control.
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function served_page() {
  const tool = process.env.TW_ASSET_DUMP
    || join(process.env.TW_BINARY_DIR || join(import.meta.dirname, '../../build'), 'tests/asset_dump');
  return execFileSync(tool, ['/index.html']);
}

// Runs in the page before its own script. The bridge answers `status` from a
// script of replies the test sets; `hold` leaves a call open until released.
function install_stub({ replies, bridge, windows, platform, hidden }) {
  const stub = { calls: [], navs: [], released: [], copied: [], clipboard: 'ok', copy_command: true, hidden };
  window.__stub = stub;
  // Headless pages are always visible: the test decides instead (set_hidden).
  Object.defineProperty(document, 'visibilityState', { get: () => (stub.hidden ? 'hidden' : 'visible') });
  Object.defineProperty(document, 'hidden', { get: () => stub.hidden });
  if (platform !== undefined) Object.defineProperty(Navigator.prototype, 'platform', { get: () => platform });
  navigation.addEventListener('navigate', (e) => {
    stub.navs.push({ url: e.destination.url, type: e.navigationType, at: performance.now() });
  });
  const script = replies.slice();
  const answer = (name) => {
    if (name !== 'status') return Promise.resolve(null);
    const next = script.length ? script.shift() : 'hold';
    if (next === 'reject') return Promise.reject(new Error('status failed'));
    if (next === 'hold') return new Promise((resolve) => stub.released.push(resolve));
    return Promise.resolve(next);
  };
  if (bridge) {
    window.__BRIDGE__ = {
      invoke(name) {
        stub.calls.push({ name, at: performance.now() });
        return answer(name);
      },
      window: {
        current() {
          if (!windows) throw new Error('no window');
          return {
            minimize: () => { stub.calls.push({ name: 'minimize', at: performance.now() }); },
            close: () => { stub.calls.push({ name: 'close', at: performance.now() }); },
          };
        },
      },
    };
  }
  Object.defineProperty(navigator, 'clipboard', {
    value: {
      writeText(text) {
        if (stub.clipboard !== 'ok') return Promise.reject(new Error('refused'));
        stub.copied.push(text);
        return Promise.resolve();
      },
    },
  });
  document.execCommand = (command) => {
    if (command !== 'copy' || !stub.copy_command) return false;
    stub.copied.push(String(getSelection()));
    return true;
  };
}

export async function open_browser() {
  const html = served_page();
  const server = createServer((req, res) => {
    if (req.url !== '/index.html') {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const start_url = `http://127.0.0.1:${server.address().port}/index.html`;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });

  // One fresh context per case: its own clock, bridge and viewport.
  async function open_page({
    replies = [], bridge = true, windows = true, reduced = false,
    viewport = { width: 1320, height: 860 }, user_agent, platform, hidden = false,
  } = {}) {
    const context = await browser.newContext({
      viewport, reducedMotion: reduced ? 'reduce' : 'no-preference', userAgent: user_agent,
    });
    // The hand-over leaves for the local server; a 204 keeps the start page in place.
    await context.route((url) => url.port !== String(server.address().port),
      (route) => route.fulfill({ status: 204 }));
    await context.clock.install({ time: 0 });
    await context.clock.pauseAt(1000);
    await context.addInitScript(install_stub, { replies, bridge, windows, platform, hidden });
    const page = await context.newPage();
    await page.goto(start_url);
    return { page, context, start: await page.evaluate(() => performance.now()) };
  }

  async function close() {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
  }
  return { open_page, close };
}

// What the page shows, in the terms of the tests' tables.
export async function shown(page) {
  return page.evaluate(() => {
    const on = ['first', 'stopped', 'err', 'again', 'logwhere']
      .filter((id) => document.getElementById(id).classList.contains('on'));
    const status = window.__stub.calls.filter((c) => c.name === 'status').map((c) => c.at);
    return {
      phase: document.getElementById('phase').textContent,
      dots: getComputedStyle(document.getElementById('dots')).display !== 'none',
      cards: on,
      waiting: document.body.classList.contains('waiting'),
      polls: status,
      navs: window.__stub.navs,
    };
  });
}

export const text_of = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

// Hides or shows the page as a minimised window or a covered tab would.
export const set_hidden = (page, hidden) => page.evaluate((h) => {
  window.__stub.hidden = h;
  document.dispatchEvent(new Event('visibilitychange'));
}, hidden);
