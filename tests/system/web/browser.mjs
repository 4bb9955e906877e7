// What the web page's tests share: a server for the built page on 127.0.0.1
// that records every request, Debian's Chromium started headless so that
// nothing leaves the machine, and checks that report every failure.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

// From the lockfile beside this file: npm ci there, as scripts/test does.
const puppeteer = await import('puppeteer-core').then((m) => m.default, () => {
  console.log('FAIL puppeteer-core is not installed: run npm ci in tests/system/web (scripts/test does)');
  process.exit(1);
});

export const CHROMIUM = process.env.RISC_CHROMIUM || '/usr/bin/chromium';

export function parseArgs(argv) {
  const args = {};
  for (let i = 2; i < argv.length; i += 2) args[argv[i].replace(/^--/, '')] = argv[i + 1];
  return args;
}

export class Checks {
  constructor() { this.failed = []; }
  check(ok, what) {
    console.log((ok ? 'ok   ' : 'FAIL ') + what);
    if (!ok) this.failed.push(what);
    return ok;
  }
  equal(got, want, what) {
    const g = JSON.stringify(got), w = JSON.stringify(want);
    return this.check(g === w, g === w ? what : `${what}: got ${g}, want ${w}`);
  }
  finish() {
    if (this.failed.length) {
      console.log(`${this.failed.length} check(s) failed`);
      process.exit(1);
    }
    console.log('all checks passed');
  }
}

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'risc-web-'));
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };

// Serves the page's directory and, under /files/, the test's own files, and
// /files/huge.img, whose header says it has 2 GiB.
export function serve(root, files) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = decodeURIComponent(url.pathname);
    if (rel === '/files/huge.img') {
      // An image that says it is larger than the page takes: its header alone, then the end.
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': String(2 ** 31) });
      res.write(Buffer.alloc(512));
      setTimeout(() => res.destroy(), 2000);
      return;
    }
    const file = rel.startsWith('/files/') ? path.join(files, rel.slice(7))
      : path.join(root, rel === '/' ? 'index.html' : rel);
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404);
        res.end('not found');
        return;
      }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(data);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ url: `http://127.0.0.1:${server.address().port}/`, requests, close: () => server.close() });
    });
  });
}

// Chromium with no way off the machine: every name but 127.0.0.1 fails to
// resolve, and a proxy on a closed local port takes whatever else would go out.
export async function launch(profile) {
  const args = [
    '--headless=new',
    '--proxy-server=127.0.0.1:9',
    '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-default-apps',
    '--disable-extensions',
    '--no-first-run',
    '--no-default-browser-check',
    '--metrics-recording-only',
    '--disable-features=Translate,OptimizationHints,MediaRouter',
    '--window-size=1300,1000',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    args,
    userDataDir: profile,
    defaultViewport: { width: 1280, height: 960 },
  });
}

// A page whose console errors, failed requests and requests beyond the origin are kept.
export async function open(browser, url, origin) {
  const page = await browser.newPage();
  const log = { errors: [], foreign: [], failed: [] };
  page.on('console', (m) => { if (m.type() === 'error') log.errors.push(m.text()); });
  page.on('pageerror', (e) => log.errors.push(String(e)));
  page.on('request', (r) => { if (!r.url().startsWith(origin) && !r.url().startsWith('blob:' + origin) && !r.url().startsWith('data:')) log.foreign.push(r.url()); });
  page.on('requestfailed', (r) => log.failed.push(r.url()));
  page.log = log;
  await page.goto(url, { waitUntil: 'load' });
  await page.evaluate(() => window.riscPage.ready);
  return page;
}

// Waits until the page's machine runs and its guest has idled for a while.
export async function settle(page, timeout = 20000) {
  await page.waitForFunction(() => window.riscPage.api && window.riscPage.api.running(), { timeout });
  await page.evaluate(() => new Promise((resolve) => {
    let idle = 0;
    const step = () => {
      idle = window.riscPage.api.idle() ? idle + 1 : 0;
      if (idle >= 10) resolve();
      else requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }));
}

export function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed: ${r.stderr}${r.stdout}`);
  return r.stdout;
}

// The pixels of a P4 PBM, one byte (0 or 1) each, top line first.
export function readPbm(file) {
  const data = fs.readFileSync(file);
  const header = data.toString('latin1', 0, 64).match(/^P4\s+(\d+)\s+(\d+)\s/);
  const width = Number(header[1]), height = Number(header[2]);
  const start = header[0].length;
  const bits = new Uint8Array(width * height);
  const rowBytes = Math.ceil(width / 8);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) bits[y * width + x] = (data[start + y * rowBytes + (x >> 3)] >> (7 - (x & 7))) & 1;
  }
  return { width, height, bits };
}
