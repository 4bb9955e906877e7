// Snapshots between the page and risc-headless, both ways, in the one
// format: a snapshot saved by risc-headless loads in the page with the
// guest's memory and screen, and one downloaded from the page loads in
// risc-headless; the browser's own copy goes back in time; a file that is no
// snapshot is refused and the machine goes on.
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';

import { Checks, launch, open, parseArgs, readPbm, run, serve, settle, tempDir } from './browser.mjs';

const args = parseArgs(process.argv);
const t = new Checks();
const dir = tempDir();
const image = path.join(dir, 'guest.img');
run(args.mkimage, [args.guest, image]);
fs.writeFileSync(path.join(dir, 'keys'), 'type ab\nmouse 10 20\nwait frames 5\n');
run(args.headless, [image, '--script', path.join(dir, 'keys'), '--save-state', path.join(dir, 'desk.state'),
  '--screenshot', path.join(dir, 'desk.pbm')]);
fs.writeFileSync(path.join(dir, 'bad.state'), 'RISCSNAX and more');
const server = await serve(args.web, dir);
const origin = server.url.slice(0, -1);
const browser = await launch(path.join(dir, 'profile'));

const KEYS = 0x80000, MICE = 0x90000;
const log = (page, at) => page.evaluate((at) => {
  const api = window.riscPage.api;
  const out = [];
  for (let i = 1; i <= api.peek(at) && i < 1000; i++) out.push(api.peek(at + 4 * i) >>> 0);
  return out;
}, at);
const hex = (bytes) => bytes.map((b) => b.toString(16));
const AB = [0x1C, 0xF0, 0x1C, 0x32, 0xF0, 0x32];
const message = (page) => page.evaluate(() => document.getElementById('message').textContent);
async function upload(page, file) {
  await page.evaluate(() => { document.getElementById('message').textContent = ''; });
  await (await page.$('#upload-state')).uploadFile(file);
  await page.waitForFunction(() => window.riscPage.messages.length > 0 &&
    /snapshot|Loaded/.test(window.riscPage.messages.at(-1)), { timeout: 10000 });
  await settle(page);
}

try {
  const page = await open(browser, server.url + '?image=files/guest.img', origin);
  await settle(page);

  // risc-headless to the page.
  await upload(page, path.join(dir, 'desk.state'));
  t.equal(await message(page), '', 'the desktop\'s snapshot loads with no message');
  t.equal(hex(await log(page, KEYS)), hex(AB), 'the guest has the keys typed before the desktop saved it');
  const mouse = (await log(page, MICE)).at(-1);
  t.equal([mouse & 0xFFF, (mouse >> 12) & 0xFFF], [10, 20], 'and the mouse where the desktop left it');
  const want = readPbm(path.join(dir, 'desk.pbm'));
  const shown = await page.evaluate(() => {
    const c = document.getElementById('screen');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let bits = '';
    for (let i = 0; i < d.length; i += 4) bits += d[i] === 0xFD ? '1' : '0';
    return bits;
  });
  t.check(shown === Array.from(want.bits).join(''), 'the canvas shows the desktop\'s screen at once');

  // The page to risc-headless.
  await page.focus('#screen');
  await page.keyboard.press('KeyC');
  await settle(page);
  const downloads = path.join(dir, 'downloads');
  fs.mkdirSync(downloads);
  const cdp = await browser.target().createCDPSession();
  await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await page.click('#download-state');
  const file = path.join(downloads, 'guest.img.state');
  for (let i = 0; i < 100 && !fs.existsSync(file); i++) await new Promise((r) => setTimeout(r, 100));
  const monitor = spawnSync(args.headless, [image, '--load-state', file, '--monitor'],
    { input: 'x 80000 10\nquit\n', encoding: 'utf8' });
  const words = (monitor.stdout.match(/00080000 ((?: [0-9A-F]{8}){4})/) || [])[1];
  const more = (monitor.stdout.match(/00080010 ((?: [0-9A-F]{8}){4})/) || [])[1];
  const memory = `${words || ''}${more || ''}`.trim().split(/\s+/).map((w) => parseInt(w, 16));
  t.equal(hex(memory.slice(0, 8)), hex([9, ...AB, 0x21]),
    `the page's snapshot loads in risc-headless with the key typed in the page (${monitor.stderr.trim().split('\n').at(-1)})`);

  // The browser's own copy.
  await page.click('#save-state');
  await page.waitForFunction(() => /Saved the machine/.test(window.riscPage.messages.at(-1)), { timeout: 10000 });
  await page.keyboard.press('KeyD');
  await settle(page);
  t.equal((await log(page, KEYS)).length, 12, 'a key after the save reaches the guest');
  await page.click('#load-state');
  await page.waitForFunction(() => /Loaded/.test(window.riscPage.messages.at(-1)), { timeout: 10000 });
  await settle(page);
  t.equal((await log(page, KEYS)).length, 9, 'loading the browser\'s copy takes the guest back to the save');

  // The same with the desktop's keys: Shift+Pause saves, Ctrl+Pause loads.
  await page.focus('#screen');
  const saves = await page.evaluate(() => window.riscPage.messages.length);
  await page.keyboard.down('Shift');
  await page.keyboard.press('Pause');
  await page.keyboard.up('Shift');
  await page.waitForFunction((n) => window.riscPage.messages.slice(n).some((m) => /Saved the machine/.test(m)), { timeout: 10000 }, saves);
  await page.keyboard.press('KeyE');
  await settle(page);
  const typed = (await log(page, KEYS)).length;
  await page.keyboard.down('Control');
  await page.keyboard.press('Pause');
  await page.keyboard.up('Control');
  await page.waitForFunction((n) => window.riscPage.messages.slice(n).some((m) => /Loaded/.test(m)), { timeout: 10000 }, saves);
  await settle(page);
  const back = (await log(page, KEYS)).length;
  t.check(back < typed, `Shift+Pause and Ctrl+Pause save and load the browser's copy (${typed} bytes of keys, then ${back})`);

  await upload(page, path.join(dir, 'bad.state'));
  t.check(/Can't load snapshot "bad.state": it is not a snapshot/.test(await message(page)),
    `a file that is no snapshot is refused: ${await message(page)}`);
  t.equal((await log(page, KEYS)).length, back, 'and the machine is as it was');
  t.equal(page.log.errors, [], 'no console error');
} catch (err) {
  t.check(false, 'the test ran to its end: ' + (err.stack || err));
} finally {
  await browser.close();
  server.close();
  if (!t.failed.length) fs.rmSync(dir, { recursive: true, force: true });
}
t.finish();
