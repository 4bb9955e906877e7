// Snapshots between the page and risc-headless, both ways, in the one
// format: a snapshot saved by risc-headless loads in the page with the
// guest's memory and screen, and one downloaded from the page loads in
// risc-headless (the browser's compression and SHA-256 are zlib's and the
// desktop's); the browser's own copy goes back in time; a file that is no
// snapshot, a RAM stream that is damaged, too long or too short, and a
// snapshot of another image are refused and the machine goes on.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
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

// The desktop's snapshot with its RAM section's stream made by f from the
// RAM's bytes, and its lengths and checksum made to fit: the page unpacks the
// stream in the browser, and must refuse what the desktop refuses.
const crcTable = Array.from({ length: 256 }, (_, n) => {
  for (let k = 0; k < 8; k++) n = n & 1 ? 0xEDB88320 ^ (n >>> 1) : n >>> 1;
  return n >>> 0;
});
const crc32 = (b) => (b.reduce((c, x) => crcTable[(c ^ x) & 0xFF] ^ (c >>> 8), 0xFFFFFFFF) ^ 0xFFFFFFFF) >>> 0;
function withRam(name, f) {
  const file = fs.readFileSync(path.join(dir, 'desk.state'));
  const parts = [];
  for (let at = 24; at < file.length;) {
    const len = file.readUInt32LE(at + 4);
    let bytes = file.subarray(at + 8, at + 8 + len);
    if (file.toString('latin1', at, at + 4) === 'RAM.') {
      bytes = Buffer.concat([bytes.subarray(0, 4), f(zlib.inflateSync(bytes.subarray(4)))]);
    }
    const head = Buffer.alloc(8);
    file.copy(head, 0, at, at + 4);
    head.writeUInt32LE(bytes.length, 4);
    parts.push(head, bytes);
    at += 8 + len;
  }
  const body = Buffer.concat(parts);
  const header = Buffer.from(file.subarray(0, 24));
  header.writeBigUInt64LE(BigInt(body.length), 12);
  header.writeUInt32LE(crc32(body), 20);
  fs.writeFileSync(path.join(dir, name), Buffer.concat([header, body]));
}
withRam('same.state', (raw) => zlib.deflateSync(raw));
withRam('damaged.state', (raw) => {
  const packed = zlib.deflateSync(raw);
  packed[packed.length - 1] ^= 1;  // its check
  return packed;
});
withRam('more.state', (raw) => zlib.deflateSync(Buffer.concat([raw, Buffer.alloc(4)])));
withRam('short.state', (raw) => zlib.deflateSync(raw.subarray(0, raw.length - 4)));
// A snapshot of another image: the same guest, one byte changed past its end.
const other = path.join(dir, 'other.img');
const otherBytes = fs.readFileSync(image);
otherBytes[otherBytes.length - 1] ^= 1;
fs.writeFileSync(other, otherBytes);
run(args.headless, [other, '--script', path.join(dir, 'keys'), '--save-state', path.join(dir, 'other.state')]);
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

  const refused = [
    ['bad.state', 'it is not a snapshot'],
    ['damaged.state', "the RAM's compressed data is damaged"],
    ['more.state', 'the RAM holds more than the memory size'],
    ['short.state', "the RAM's data does not fill the memory"],
    ['other.state', 'the disk image has changed since the snapshot was saved \\(its content is not the same\\)'],
  ];
  for (const [name, why] of refused) {
    await upload(page, path.join(dir, name));
    t.check(new RegExp(`Can't load snapshot "${name}": ${why}`).test(await message(page)),
      `${name} is refused: ${await message(page)}`);
    t.equal((await log(page, KEYS)).length, back, `and the machine is as it was after ${name}`);
  }
  // The same RAM packed by node's zlib, for the refusals above to be of their fault alone.
  await upload(page, path.join(dir, 'same.state'));
  t.equal(await message(page), '', 'the desktop\'s snapshot repacked loads with no message');
  t.equal(hex(await log(page, KEYS)), hex(AB), 'and has the desktop\'s keys');
  t.equal(page.log.errors, [], 'no console error');
} catch (err) {
  t.check(false, 'the test ran to its end: ' + (err.stack || err));
} finally {
  await browser.close();
  server.close();
  if (!t.failed.length) fs.rmSync(dir, { recursive: true, force: true });
}
t.finish();
