// The demo site as a person sees it: demo.sh serves it with lighttpd through
// trvk, and headless Chromium follows its links and sends its forms. Each
// page is saved as a screenshot in $TRVK_SCREENSHOTS for a person to look at.
//
// Set by run_browser_test.sh: CHROMIUM (the browser), TRVK_DEMO (demo.sh),
// TRVK_BUILD_DIR (where trvk and the examples are built), TRVK_SCREENSHOTS.
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chromium } from 'playwright-core';

// demo.sh takes a moment to check its programs and start lighttpd.
const kDemoStartMs = 60_000;
// What demo.sh may take to stop lighttpd and the applications.
const kDemoStopMs = 30_000;

const screenshots = process.env.TRVK_SCREENSHOTS;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts demo.sh on a free port; resolves once it prints its address.
async function startDemo() {
  const port = await freePort();
  const child = spawn('bash', [process.env.TRVK_DEMO], {
    env: { ...process.env, PORT: String(port), DEMO_BUILD_DIR: process.env.TRVK_BUILD_DIR, DEMO_NO_BUILD: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const started = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`demo.sh did not start:\n${output}`)), kDemoStartMs);
    const onData = (chunk) => {
      output += chunk;
      const address = /serving (http:\/\/\S+)/.exec(output);
      const site = /site folder\s+(\S+)/.exec(output);
      if (address && site) {
        clearTimeout(timer);
        resolve({ base: address[1].replace(/\/$/, ''), work: path.dirname(site[1]) });
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    exited.then(({ code }) => {
      clearTimeout(timer);
      reject(new Error(`demo.sh ended with ${code} before serving:\n${output}`));
    });
  });
  const { base, work } = await started;
  return { child, exited, base, work, output: () => output };
}

// A process that has ended but was not reaped (the applications run
// detached, and not every init reaps them) counts as ended.
function isAlive(pid) {
  let stat;
  try {
    stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return false;
  }
  const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
  return state !== 'Z' && state !== 'X';
}

// "Process 123 has served 4 requests." on a hello page.
async function helloCount(page) {
  const text = await page.textContent('body');
  const match = /Process (\d+) has served (\d+) requests?\./.exec(text);
  assert.ok(match, `not a hello page: ${text}`);
  return { pid: Number(match[1]), served: Number(match[2]) };
}

// Follows the link and resolves with the response that brought the page.
async function follow(page, selector) {
  const [response] = await Promise.all([page.waitForNavigation(), page.click(selector)]);
  return response;
}

async function shoot(page, name) {
  await page.screenshot({ path: path.join(screenshots, `${name}.png`), fullPage: true });
}

describe('the demo site in Chromium', () => {
  let demo;
  let browser;
  let page;
  const launched = new Set();  // pids of the applications the pages showed

  before(async () => {
    fs.mkdirSync(screenshots, { recursive: true });
    demo = await startDemo();
    browser = await chromium.launch({ executablePath: process.env.CHROMIUM, headless: true });
    page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
  });

  after(async () => {
    if (browser) await browser.close();
    if (demo && demo.child.exitCode === null) {
      demo.child.kill('SIGTERM');
      await demo.exited;
    }
  });

  test('the index links to every example', async () => {
    const response = await page.goto(`${demo.base}/`);
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), 'trvk examples');
    for (const id of ['hello-link', 'hello-connectnr-link', 'bundle-link', 'once-link', 'echo-link', 'pyhello-link', 'clock-link', 'status-link', 'preset-link']) {
      assert.equal(await page.locator(`#${id}`).count(), 1, id);
    }
    await shoot(page, 'index');
  });

  test('the resident hello counts up through its path and the connectNR endpoint', async () => {
    await page.goto(`${demo.base}/`);
    const response = await follow(page, '#hello-link');
    // Said by the application itself, not left for the browser to guess.
    assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
    const first = await helloCount(page);
    await shoot(page, 'hello-first');

    await page.goBack();
    await page.click('#hello-link');
    const second = await helloCount(page);
    await shoot(page, 'hello-second');
    assert.equal(second.pid, first.pid, 'the same instance answers');
    assert.equal(second.served, first.served + 1);

    await page.goto(`${demo.base}/`);
    await page.click('#hello-connectnr-link');
    const third = await helloCount(page);
    await shoot(page, 'hello-connectnr');
    assert.equal(third.pid, first.pid);
    assert.equal(third.served, first.served + 2);
    launched.add(first.pid);
  });

  test('a .trvk path starts a new instance for every request', async () => {
    await page.goto(`${demo.base}/`);
    await page.click('#once-link');
    const first = await helloCount(page);
    await page.reload();
    const second = await helloCount(page);
    await shoot(page, 'hello-new-instance');
    assert.equal(first.served, 1);
    assert.equal(second.served, 1);
    assert.notEqual(second.pid, first.pid);
  });

  test('the bundle folder runs as an application of its own', async () => {
    await page.goto(`${demo.base}/`);
    await page.click('#bundle-link');
    const bundle = await helloCount(page);
    await shoot(page, 'bundle');
    assert.ok(!launched.has(bundle.pid), 'not the Hello.acgi instance');
    launched.add(bundle.pid);
  });

  test('the Python hello is a resident page too', async () => {
    await page.goto(`${demo.base}/`);
    const response = await follow(page, '#pyhello-link');
    assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
    const first = await helloCount(page);
    await page.reload();
    const second = await helloCount(page);
    await shoot(page, 'pyhello');
    assert.equal(second.pid, first.pid, 'the same instance answers');
    assert.equal(second.served, first.served + 1);
    launched.add(first.pid);
  });

  test('the clock ticks from the server, one event a second, each shown as it is sent', async () => {
    await page.goto(`${demo.base}/`);
    await follow(page, '#clock-link');
    const count = () => page.evaluate(() => Number(document.getElementById('count').textContent));
    // The first event reaches the page while the stream goes on.
    await page.waitForFunction(() => document.getElementById('clock').textContent.endsWith(' UTC'),
                               null, { timeout: 5_000 });
    const first = Date.now();
    const seen = await count();
    await page.waitForFunction((n) => Number(document.getElementById('count').textContent) >= n + 2,
                               seen, { timeout: 5_000 });
    assert.ok(Date.now() - first >= 1500, 'the ticks come a second apart, not all at once');
    assert.match(await page.textContent('#clock'), /^\d\d:\d\d:\d\d UTC$/);
    await shoot(page, 'clock');
    assert.ok(await count() >= seen + 2);
  });

  test('the config file runs the echo with its preset query in front', async () => {
    await page.goto(`${demo.base}/`);
    // The bytes as they came: the browser shows JSON in a viewer of its own.
    const [response] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/preset.trvk'),
      page.click('#preset-link'),
    ]);
    await shoot(page, 'preset');
    const event = JSON.parse(await response.text());
    const query = event.params.find(([keyword]) => keyword === 'kfor');
    assert.deepEqual(query, ['kfor', 'TEXT', 'preset=yes&from=config+file&asked=here']);
    launched.add(event.pid);
  });

  test('the demo\'s pages share its stylesheet, also below an application', async () => {
    const check = async (what) => {
      await page.waitForLoadState('load');
      // A whole page (no quirks mode), and the body's colour is the
      // stylesheet's, not the browser's white.
      assert.equal(await page.evaluate(() => document.compatMode), 'CSS1Compat', what);
      const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      assert.equal(background, 'rgb(250, 250, 247)', what);
    };
    for (const link of ['#hello-link', '#pyhello-link', '#status-link', '#session-link', '#go-link',
                        'a[href="PySession.acgi"]', 'a[href="PyGo.acgi"]', 'a[href="PyForm.acgi"]']) {
      await page.goto(`${demo.base}/`);
      await follow(page, link);
      await check(link);
    }
    // A relative link to the stylesheet would lead into the application here.
    for (const below of ['Hello.acgi/x/y?noReopen', 'PyHello.acgi/x/?noReopen', 'Status.acgi/below/',
                         'Session.acgi/', 'PySession.acgi/', 'Go.acgi/', 'PyGo.acgi/',
                         'Form.acgi/x/', 'PyForm.acgi/x/']) {
      const response = await page.goto(`${demo.base}/${below}`);
      assert.equal(response.status(), 200, below);
      await check(below);
    }
  });

  test('the status page lists the running applications with their pids and charts them', async () => {
    assert.ok(launched.size >= 3);
    await page.goto(`${demo.base}/`);
    const response = await follow(page, '#status-link');
    assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
    // The host's name follows, so that two hosts' pages are told apart.
    assert.match(await page.title(), /^trvk status on \S+$/);
    // A rate takes two samples a few seconds apart; the page loads itself
    // again every few seconds until it has them.
    // Some requests for the chart to show.
    for (let i = 0; i < 10; i++) await (await fetch(`${demo.base}/Hello.acgi?noReopen`)).text();
    await page.waitForSelector('table.rates svg.rps-chart polyline', { state: 'attached', timeout: 30_000 });
    // A line of a few points for the screenshot.
    await page.waitForFunction(() => [...document.querySelectorAll('svg.rps-chart polyline')]
      .some((line) => line.getAttribute('points').split(' ').length >= 3), null, { timeout: 30_000 });
    const rows = await page.$$eval('table.instances tr[data-pid]', (trs) =>
      trs.map((tr) => ({ pid: Number(tr.querySelector('td.pid').textContent),
                         bundle: tr.querySelector('td.bundle').textContent })));
    const pids = new Set(rows.map((row) => row.pid));
    for (const pid of launched) assert.ok(pids.has(pid), `application ${pid} is not listed`);
    const status = rows.find((row) => row.bundle.endsWith('/Status.acgi'));
    assert.ok(status, 'the status application lists itself');
    for (const row of rows) assert.ok(isAlive(row.pid), `${row.bundle} (${row.pid}) is listed but not running`);
    // A chart for each application that runs.
    const charted = await page.$$eval('table.rates tr', (trs) =>
      trs.filter((tr) => tr.querySelector('svg.rps-chart')).map((tr) => tr.querySelector('td.bundle').textContent));
    for (const row of rows) assert.ok(charted.includes(row.bundle), `no chart for ${row.bundle}`);
    await shoot(page, 'status');

    const json = await (await fetch(`${demo.base}/Status.acgi?format=json`)).json();
    const listed = new Map(json.instances.map((i) => [i.pid, i]));
    for (const pid of launched) {
      assert.ok(listed.has(pid), `application ${pid} is not in the JSON`);
      assert.equal(typeof listed.get(pid).resident_bytes, 'number');
    }
    assert.ok(Array.isArray(json.failures));
    launched.add(status.pid);
  });

  test('the fields form arrives decoded', async () => {
    await page.goto(`${demo.base}/`);
    await page.fill('#fields-form input[name=name]', 'Zoë & <Bob>');
    await page.click('#fields-form button[type=submit]');
    assert.equal(await page.title(), 'Form received');
    const rows = await page.$$eval('table.fields tr', (trs) =>
      trs.slice(1).map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent)));
    await shoot(page, 'form-fields');
    assert.deepEqual(rows, [
      ['name', 'Zoë & <Bob>'],
      ['colour', 'green'],
      ['subscribe', 'yes'],
      // Sent as CR LF; the page's HTML parser reads that back as LF.
      ['comment', '50% off, a+b=c\nand a second line'],
    ]);
  });

  test('an uploaded file comes back with its name and size', async () => {
    // Every byte value, and more than one buffer's worth of them.
    const bytes = Buffer.alloc(70_001);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) % 256;
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'trvk-browser-'));
    const file = path.join(dir, 'sample upload.bin');
    fs.writeFileSync(file, bytes);
    try {
      await page.goto(`${demo.base}/`);
      await page.setInputFiles('#upload-form input[type=file]', file);
      await page.click('#upload-form button[type=submit]');
      assert.equal(await page.title(), 'Form received');
      await shoot(page, 'form-upload');
      assert.equal(await page.textContent('td.file-name'), 'sample upload.bin');
      assert.equal(await page.getAttribute('td.size', 'data-bytes'), String(bytes.length));
      assert.equal(await page.textContent('td.size'), `${bytes.length} bytes`);
      const note = await page.$$eval('table.fields td', (tds) => tds.map((td) => td.textContent));
      assert.deepEqual(note, ['note', 'my upload']);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('stopping the demo ends lighttpd and the applications and removes its folder', async () => {
    assert.ok(launched.size >= 3);
    for (const pid of launched) assert.ok(isAlive(pid), `application ${pid} runs before the stop`);
    demo.child.kill('SIGTERM');
    const timer = setTimeout(() => demo.child.kill('SIGKILL'), kDemoStopMs);
    const { code } = await demo.exited;
    clearTimeout(timer);
    assert.equal(code, 143, demo.output());
    assert.match(demo.output(), /demo: stopped/);
    for (const pid of launched) assert.ok(!isAlive(pid), `application ${pid} still runs`);
    assert.ok(!fs.existsSync(demo.work), `${demo.work} is left behind`);
    await assert.rejects(fetch(`${demo.base}/`), 'lighttpd still answers');
  });
});
