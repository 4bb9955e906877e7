// Disks in the browser's storage: a guest's sector writes survive a reload
// and a closed tab, the Download button gives the image with them, a second
// tab on the same image is refused, and a file that is not a disk image, one
// too large, or one the storage has no room for, gets its message while the
// machine that ran goes on.
import fs from 'node:fs';
import path from 'node:path';

import { Checks, launch, open, parseArgs, run, serve, settle, tempDir } from './browser.mjs';

const args = parseArgs(process.argv);
const t = new Checks();
const dir = tempDir();
const guest = path.join(path.dirname(args.guest), 'disk-guest.s');
run(args.mkimage, ['--size', '65536', guest, path.join(dir, 'disk.img')]);
fs.writeFileSync(path.join(dir, 'notes.txt'), 'not a disk image\n');
fs.writeFileSync(path.join(dir, 'blank.img'), Buffer.alloc(8192));
fs.copyFileSync(path.join(dir, 'disk.img'), path.join(dir, 'other.img'));
fs.copyFileSync(path.join(dir, 'disk.img'), path.join(dir, 'third.img'));
const original = fs.readFileSync(path.join(dir, 'disk.img'));
const server = await serve(args.web, dir);
const origin = server.url.slice(0, -1);
const browser = await launch(path.join(dir, 'profile'));
const address = server.url + '?image=files/disk.img';

// The boot counter the guest found in sector 10, and the card's answer to its write.
const counter = (page) => page.evaluate(() => [window.riscPage.api.peek(0x4000), window.riscPage.api.peek(0x4004)]);
const ACCEPTED = 5;
const message = (page) => page.evaluate(() => document.getElementById('message').textContent);

try {
  let page = await open(browser, address, origin);
  await settle(page);
  t.equal(await counter(page), [0, ACCEPTED], 'a fresh image: the guest finds 0 and writes 1');
  // Sectors reach the storage within about a second, with no help from the page's user.
  await new Promise((r) => setTimeout(r, 1500));
  await page.reload({ waitUntil: 'load' });
  await page.evaluate(() => window.riscPage.ready);
  await settle(page);
  t.equal(await counter(page), [1, ACCEPTED], 'after a reload the guest finds the 1 it wrote');

  {
    const second = await open(browser, address, origin);
    await second.waitForFunction(() => document.getElementById('message').textContent !== '', { timeout: 10000 });
    t.check(/in use in another tab/.test(await message(second)), `a second tab on the image is refused: ${await message(second)}`);
    t.equal(await second.evaluate(() => window.riscPage.api.running()), false, 'the second tab runs no machine');
    await second.close();

    // A tab with an image of its own can't take the other tab's either.
    const third = await open(browser, server.url + '?image=files/third.img', origin);
    await settle(third);
    await (await third.$('#open-image')).uploadFile(path.join(dir, 'disk.img'));
    await third.waitForFunction(() => document.getElementById('message').textContent !== '', { timeout: 10000 });
    t.check(/in use in another tab/.test(await message(third)), `nor is a file of its name opened in another tab: ${await message(third)}`);
    t.equal(await third.evaluate(() => [window.riscPage.api.running(), document.getElementById('image-name').textContent]),
      [true, 'third.img'], 'and that tab\'s machine goes on');
    await third.close();
  }

  {
    const downloads = path.join(dir, 'downloads');
    fs.mkdirSync(downloads);
    const cdp = await browser.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
    await page.click('#download-image');
    const file = path.join(downloads, 'disk.img');
    for (let i = 0; i < 100 && !fs.existsSync(file); i++) await new Promise((r) => setTimeout(r, 100));
    const got = fs.existsSync(file) ? fs.readFileSync(file) : Buffer.alloc(0);
    const want = Buffer.from(original);
    for (let w = 0; w < 128; w++) want.writeUInt32LE(2, 10 * 512 + 4 * w);
    t.check(got.equals(want), `the download is the image with the guest's sector (${got.length} bytes)`);
  }

  {
    const cases = [
      { file: 'notes.txt', want: /"notes.txt" is not a disk image: its size, 17 bytes, is not a whole number of 512-byte sectors/ },
      { file: 'blank.img', want: /"blank.img" is not a disk image: the boot ROM finds no system on it/ },
    ];
    const input = await page.$('#open-image');
    for (const c of cases) {
      await page.evaluate(() => { document.getElementById('message').textContent = ''; });
      await input.uploadFile(path.join(dir, c.file));
      await page.waitForFunction(() => document.getElementById('message').textContent !== '', { timeout: 10000 });
      t.check(c.want.test(await message(page)), `${c.file} is refused: ${await message(page)}`);
      t.equal(await page.evaluate(() => [window.riscPage.api.running(), document.getElementById('image-name').textContent]),
        [true, 'disk.img'], `after ${c.file} the machine that ran goes on`);
    }
  }

  {
    // The origin's storage full: the new image is refused, the one that ran goes on.
    const cdp = await page.createCDPSession();
    await cdp.send('Storage.overrideQuotaForOrigin', { origin, quotaSize: 1 });
    await page.evaluate(() => { document.getElementById('message').textContent = ''; });
    await (await page.$('#open-image')).uploadFile(path.join(dir, 'other.img'));
    await page.waitForFunction(() => document.getElementById('message').textContent !== '', { timeout: 10000 });
    t.check(/^Can't keep "other.img" in the browser's storage: the storage is full/.test(await message(page)),
      `a full storage is said: ${await message(page)}`);
    t.equal(await page.evaluate(() => [window.riscPage.api.running(), document.getElementById('image-name').textContent]),
      [true, 'disk.img'], 'and the machine that ran goes on');
    await cdp.send('Storage.overrideQuotaForOrigin', { origin });
    t.equal(await page.evaluate(async () => {
      const images = await (await navigator.storage.getDirectory()).getDirectoryHandle('images');
      return images.getFileHandle('other.img').then(() => 'kept', () => 'none');
    }), 'none', 'no part of the image it had no room for is kept');
  }

  {
    const huge = await open(browser, server.url + '?image=files/huge.img', origin);
    await huge.waitForFunction(() => document.getElementById('message').textContent !== '', { timeout: 10000 });
    t.check(/^"huge.img" is too large for a disk image in the page \(2147483648 bytes; at most 1073741824\)$/.test(await message(huge)),
      `an image too large is refused: ${await message(huge)}`);
    t.equal(await huge.evaluate(() => window.riscPage.api.running()), false, 'and nothing boots');
    t.equal(huge.log.errors, [], 'with no console error');
    await huge.close();
  }

  // A closed tab: whatever the guest wrote is in the storage.
  await page.close();
  page = await open(browser, address, origin);
  await settle(page);
  t.equal(await counter(page), [2, ACCEPTED], 'after the tab was closed the guest finds the 2 it wrote');
  t.equal(page.log.errors, [], 'no console error');
  await page.close();
} catch (err) {
  t.check(false, 'the test ran to its end: ' + (err.stack || err));
} finally {
  await browser.close();
  server.close();
  if (!t.failed.length) fs.rmSync(dir, { recursive: true, force: true });
}
t.finish();
