// Files dropped on the page: other files than disk images go to the guest
// as ZURide receiving jobs, one after the other in the order dropped, each
// listed with how it ended; one ZURide can't take is refused with its line;
// a dropped disk image boots; a file asked of the guest is offered for
// download once it has sent it.
import fs from 'node:fs';
import path from 'node:path';

import { Checks, launch, open, parseArgs, run, serve, settle, tempDir } from './browser.mjs';

const args = parseArgs(process.argv);
const t = new Checks();
const dir = tempDir();
run(args.mkimage, [args.guest, path.join(dir, 'guest.img')]);
run(args.mkimage, ['--size', '65536', path.join(path.dirname(args.guest), 'disk-guest.s'), path.join(dir, 'disk.img')]);
run(args.mkimage, [path.join(path.dirname(args.guest), 'send-guest.s'), path.join(dir, 'send.img')]);
const server = await serve(args.web, dir);
const origin = server.url.slice(0, -1);
const browser = await launch(path.join(dir, 'profile'));

const first = 'first file\n'.repeat(60);
const second = 'second\n';

// Drops files made in the page: [name, text] or [name, URL to fetch, size to make up when none].
const drop = (page, files) => page.evaluate(async (files) => {
  const data = new DataTransfer();
  for (const [name, text, url, size] of files) {
    const body = url ? await (await fetch(url)).arrayBuffer() : size ? new Uint8Array(size) : text;
    data.items.add(new File([body], name));
  }
  document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
}, files);
const jobs = (page) => page.evaluate(() => [...document.querySelectorAll('#jobs li')].map((li) => li.textContent));

try {
  const page = await open(browser, server.url + '?image=files/guest.img', origin);
  await settle(page);

  await drop(page, [['first.txt', first], ['my notes.txt', second]]);
  await page.waitForFunction(() => window.riscPage.jobs.filter((j) => j.ended).length === 2, { timeout: 20000 });
  await settle(page);
  t.equal(await jobs(page), ['to the guest first.txt: done, 660 bytes', 'to the guest my_notes.txt: done, 7 bytes'],
    'each dropped file is a job, listed in the order dropped with how it ended');
  const stream = await page.evaluate(() => {
    const api = window.riscPage.api;
    let s = '';
    for (let i = 1; i <= api.peek(0xB0000); i++) s += String.fromCharCode(api.peek(0xB0000 + 4 * i) & 0xFF);
    return s;
  });
  const at = stream.indexOf('first file\nfirst');
  t.check(at >= 0 && stream.indexOf('second\n', at) > at, 'the guest gets the first file\'s bytes, then the second\'s');
  t.check(stream.includes('first.txt') && stream.includes('my_notes.txt'), 'with the names the jobs give them');

  await drop(page, [['huge.bin', null, null, 16 * 1024 * 1024]]);
  await page.waitForFunction(() => window.riscPage.jobs.length === 3, { timeout: 20000 });
  const refused = (await jobs(page))[2];
  t.equal(refused, 'to the guest huge.bin: larger than 16777215 bytes, not sent to the guest: huge.bin',
    'a file ZURide can\'t take is refused with its line');

  await drop(page, [['disk.img', null, '/files/disk.img']]);
  await page.waitForFunction(() => document.getElementById('image-name').textContent === 'disk.img', { timeout: 20000 });
  await settle(page);
  t.equal(await page.evaluate(() => window.riscPage.api.peek(0x4004)), 5, 'a dropped disk image boots');
  t.equal(page.log.errors, [], 'no console error');

  {
    const sender = await open(browser, server.url + '?image=files/send.img', origin);
    await settle(sender);
    const downloads = path.join(dir, 'downloads');
    fs.mkdirSync(downloads);
    const cdp = await browser.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
    await sender.type('#ask-name', 'out.txt');
    await sender.click('#ask-file button');
    await sender.waitForFunction(() => window.riscPage.jobs.some((j) => j.ended), { timeout: 20000 });
    t.equal(await jobs(sender), ['from the guest out.txt: done, 17 bytes Download'], 'the guest\'s sending job is listed with how it ended');
    await sender.click('#jobs button');
    const file = path.join(downloads, 'out.txt');
    for (let i = 0; i < 100 && !fs.existsSync(file); i++) await new Promise((r) => setTimeout(r, 100));
    t.equal(fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null, 'sent by the guest', 'its Download gives the file the guest sent');
    await sender.type('#ask-name', ' x');
    await sender.click('#ask-file button');
    t.check(/no name a ZURide job can take/.test(await sender.evaluate(() => document.getElementById('message').textContent)),
      'a name with a blank is refused before any job starts');
    t.equal(sender.log.errors, [], 'no console error');
  }
} catch (err) {
  t.check(false, 'the test ran to its end: ' + (err.stack || err));
} finally {
  await browser.close();
  server.close();
  if (!t.failed.length) fs.rmSync(dir, { recursive: true, force: true });
}
t.finish();
