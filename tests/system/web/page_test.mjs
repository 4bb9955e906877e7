// The page in headless Chromium: it boots the demo with no console error and
// no request beyond its origin; a guest's picture is exactly the pixels
// risc-headless gives; keys, mouse buttons and a paste reach the guest.
import fs from 'node:fs';
import path from 'node:path';

import { Checks, launch, open, parseArgs, readPbm, run, serve, settle, tempDir } from './browser.mjs';

const args = parseArgs(process.argv);
const t = new Checks();
const dir = tempDir();
run(args.mkimage, [args.guest, path.join(dir, 'guest.img')]);
const server = await serve(args.web, dir);
const browser = await launch(path.join(dir, 'profile'));

const KEYS = 0x80000, MICE = 0x90000, CLIP = 0xA0000;
const hex = (bytes) => bytes.map((b) => b.toString(16));
const peekLog = (page, at) => page.evaluate((at) => {
  const api = window.riscPage.api;
  const n = api.peek(at);
  const out = [];
  for (let i = 1; i <= n && i < 1000; i++) out.push(api.peek(at + 4 * i) >>> 0);
  return out;
}, at);

try {
  // The demo, as a first visit finds it.
  {
    const page = await open(browser, server.url, server.url.slice(0, -1));
    await settle(page);
    t.equal(page.log.errors, [], 'the demo boots with no console error');
    t.equal(page.log.foreign, [], 'no request goes beyond the page\'s origin');
    t.equal(page.log.failed, [], 'every request the page makes is answered');
    t.equal(await page.evaluate(() => document.getElementById('image-name').textContent), 'demo.img',
      'the status line names the demo image');
    const csp = await page.evaluate(() =>
      document.querySelector('meta[http-equiv="Content-Security-Policy"]').content);
    t.check(/default-src 'self'/.test(csp) && !/https?:|\*/.test(csp), `the page's policy allows its own origin only: ${csp}`);
    const style = await page.evaluate(() => getComputedStyle(document.getElementById('screen')).imageRendering);
    t.equal(style, 'pixelated', 'the canvas is drawn sharp');
    await page.close();
  }

  // A guest of our own, named in the address.
  const page = await open(browser, server.url + '?image=files/guest.img', server.url.slice(0, -1));
  await settle(page);
  t.equal(page.log.errors, [], 'the guest boots with no console error');

  {
    run(args.headless, [path.join(dir, 'guest.img'), '--frames', '60', '--screenshot', path.join(dir, 'want.pbm')]);
    const want = readPbm(path.join(dir, 'want.pbm'));
    const canvasBits = (off, on) => page.evaluate((off, on) => {
      const c = document.getElementById('screen');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const bits = [];
      let strange = 0;
      for (let i = 0; i < d.length; i += 4) {
        const rgb = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
        if (rgb === on) bits.push(1);
        else if (rgb === off) bits.push(0);
        else { bits.push(2); strange++; }
      }
      return { width: c.width, height: c.height, bits: bits.join(''), strange };
    }, off, on);
    const wanted = Array.from(want.bits).join('');
    const compare = (got, what) => {
      let first = -1;
      for (let i = 0; i < wanted.length; i++) if (wanted[i] !== got.bits[i]) { first = i; break; }
      t.check(first < 0 && got.strange === 0, first < 0 ? what
        : `${what}: it differs first at x ${first % want.width}, y ${Math.floor(first / want.width)}`);
    };
    const got = await canvasBits(0x657B83, 0xFDF6E3);
    t.equal([got.width, got.height], [want.width, want.height], 'the canvas has the framebuffer\'s size');
    compare(got, 'the canvas shows exactly the pixels of risc-headless --screenshot, in the two colours');
    // Other colours: the whole picture again in them.
    await page.evaluate(() => {
      for (const [id, value] of [['color-back', '#102030'], ['color-fore', '#e0d0c0']]) {
        const input = document.getElementById(id);
        input.value = value;
        input.dispatchEvent(new Event('input'));
      }
    });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await new Promise((r) => setTimeout(r, 100));
    compare(await canvasBits(0x102030, 0xE0D0C0), 'in colours of the user\'s choice, the same picture');
  }

  {
    // The keys by position, as the desktop's table sends them.
    const cases = [
      { keys: ['KeyA'], want: [0x1C, 0xF0, 0x1C], what: 'a letter' },
      { keys: ['Shift+Digit1'], want: [0x12, 0x16, 0xF0, 0x16, 0xF0, 0x12], what: 'a shifted digit' },
      // The arrows come inside a made-up left Shift, as with Num Lock on.
      { keys: ['ArrowUp'], want: [0xE0, 0x12, 0xE0, 0x75, 0xE0, 0xF0, 0x75, 0xE0, 0xF0, 0x12], what: 'an arrow key' },
      { keys: ['ControlRight+KeyW'], want: [0xE0, 0x14, 0x1D, 0xF0, 0x1D, 0xE0, 0xF0, 0x14], what: 'Ctrl+W' },
      { keys: ['NumpadEnter'], want: [0xE0, 0x5A, 0xE0, 0xF0, 0x5A], what: 'the keypad\'s Enter' },
      { keys: ['CapsLock', 'ScrollLock', 'ScrollLock'], want: [], what: 'nothing of the keys no guest gets' },
    ];
    await page.focus('#screen');
    for (const c of cases) {
      const before = (await peekLog(page, KEYS)).length;
      for (const k of c.keys) {
        const parts = k.split('+');
        for (const p of parts) await page.keyboard.down(p);
        for (const p of parts.reverse()) await page.keyboard.up(p);
      }
      await settle(page);
      const got = (await peekLog(page, KEYS)).slice(before);
      t.equal(got.map((b) => b.toString(16)), c.want.map((b) => b.toString(16)), `${c.what} reaches the guest`);
    }
    await page.keyboard.type('hi');
    await settle(page);
    const typed = (await peekLog(page, KEYS)).slice(-6);
    t.equal(typed.map((b) => b.toString(16)), [0x33, 0xF0, 0x33, 0x43, 0xF0, 0x43].map((b) => b.toString(16)),
      'typed text reaches the guest');
  }

  {
    // The pointer at a place on the canvas: the guest's y runs up from the bottom line.
    const box = await page.evaluate(() => {
      const r = document.getElementById('screen').getBoundingClientRect();
      return { x: r.left, y: r.top, w: r.width, h: r.height };
    });
    const at = (px, py) => [box.x + (px + 0.5) * box.w / 1024, box.y + (py + 0.5) * box.h / 768];
    const cases = [
      { button: 'left', bit: 1 << 26 },
      { button: 'middle', bit: 1 << 25 },
      { button: 'right', bit: 1 << 24 },
    ];
    for (const c of cases) {
      await page.mouse.move(...at(100, 50));
      await page.mouse.down({ button: c.button });
      await settle(page);
      const down = (await peekLog(page, MICE)).at(-1);
      await page.mouse.up({ button: c.button });
      await settle(page);
      const up = (await peekLog(page, MICE)).at(-1);
      t.equal([down & 0xFFF, (down >> 12) & 0xFFF, (down & 0x7000000) === c.bit], [100, 767 - 50, true],
        `a ${c.button} click at (100, 50) reaches the guest at (100, 717) with its button`);
      t.equal(up & 0x7000000, 0, `the ${c.button} button's release reaches the guest`);
    }
    await page.mouse.move(...at(1023, 767));
    await settle(page);
    const corner = (await peekLog(page, MICE)).at(-1);
    t.equal([corner & 0xFFF, (corner >> 12) & 0xFFF], [1023, 0], 'the bottom right pixel is the guest\'s (1023, 0)');

    await page.keyboard.down('AltLeft');
    await settle(page);
    const fake = (await peekLog(page, MICE)).at(-1);
    await page.keyboard.up('AltLeft');
    await settle(page);
    t.equal((fake & 0x7000000) === 1 << 25 && ((await peekLog(page, MICE)).at(-1) & 0x7000000) === 0, true,
      'Left Alt is the middle button');
  }

  {
    // A paste: the guest's Ctrl+V comes after the text is the host's clipboard.
    await page.focus('#screen');
    await page.evaluate(() => {
      window.riscPage.api.setClipboard('');
      const data = new DataTransfer();
      data.setData('text/plain', 'pasted\r\ntext');
      document.getElementById('screen').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true }));
    });
    await page.keyboard.press('KeyX');
    await settle(page);
    const clip = await peekLog(page, CLIP);
    t.equal(String.fromCharCode(...clip), 'pasted\rtext', 'a paste gives the guest the text, each line ending in CR');
  }
  {
    // The guest's put: on the browser's clipboard where the page may write it, else in the copy box.
    const put = async () => {
      await page.focus('#screen');
      await page.keyboard.press('Enter');
      await settle(page);
    };
    // A browser that refuses the page its clipboard, as many do without a user's gesture.
    await page.evaluate(() => {
      window.realWriteText = navigator.clipboard.writeText.bind(navigator.clipboard);
      navigator.clipboard.writeText = () => Promise.reject(new DOMException('refused', 'NotAllowedError'));
    });
    await put();
    const box = await page.evaluate(() => [document.getElementById('copy-box').hidden, document.getElementById('copy-text').value]);
    t.equal(box, [false, 'copied'], 'where the browser refuses the clipboard, the guest\'s text shows in the copy box');
    await page.evaluate(() => { navigator.clipboard.writeText = window.realWriteText; });
    const cdp = await browser.target().createCDPSession();
    await Promise.all(['clipboard-write', 'clipboard-read'].map((name) => cdp.send('Browser.setPermission',
      { origin: server.url.slice(0, -1), permission: { name, allowWithoutSanitization: true }, setting: 'granted' })));
    await page.evaluate(() => navigator.clipboard.writeText('before'));
    await put();
    t.equal(await page.evaluate(async () => [await navigator.clipboard.readText(), document.getElementById('copy-box').hidden]),
      ['copied', true], 'with leave, the guest\'s text is on the browser\'s clipboard and the copy box goes');
  }
  {
    // The controls: a screenshot, pause, full screen.
    const downloads = path.join(dir, 'downloads');
    fs.mkdirSync(downloads);
    const cdp = await browser.target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
    await page.click('#screenshot');
    let shot = [];
    for (let i = 0; i < 100 && !(shot = fs.readdirSync(downloads).filter((f) => /^risc-.*\.png$/.test(f))).length; i++) {
      await new Promise((r) => setTimeout(r, 100));
    }
    const png = shot.length ? fs.readFileSync(path.join(downloads, shot[0])) : Buffer.alloc(24);
    t.equal([png.toString('latin1', 1, 4), png.readUInt32BE(16), png.readUInt32BE(20)], ['PNG', 1024, 768],
      `the screenshot is a PNG of the framebuffer's size (${shot[0]})`);

    const keys = async () => (await peekLog(page, KEYS)).length;
    const before = await keys();
    await page.click('#pause');
    await page.keyboard.press('KeyQ');
    await new Promise((r) => setTimeout(r, 200));
    t.equal(await keys(), before, 'a paused guest gets no keys');
    await page.keyboard.press('Pause');
    await settle(page);
    await page.keyboard.press('KeyQ');
    await settle(page);
    t.equal(await keys(), before + 3, 'Pause lets it go on, and keys reach it again');

    // A key let go while the guest is paused, or while the page has no focus, reaches it as let go.
    const tail = async (n) => (await peekLog(page, KEYS)).slice(-n).map((b) => b.toString(16));
    await page.focus('#screen');
    await page.keyboard.down('KeyA');
    await settle(page);
    await page.keyboard.press('Pause');
    await page.keyboard.up('KeyA');
    await page.keyboard.press('Pause');
    await settle(page);
    t.equal(await tail(3), ['1c', 'f0', '1c'], 'a key let go during a pause reaches the guest as let go after it');
    await page.keyboard.down('KeyS');
    await settle(page);
    await page.focus('#ask-name');
    await settle(page);
    t.equal(await tail(3), ['1b', 'f0', '1b'], 'a key held when the page loses the focus is let go for the guest');
    await page.keyboard.up('KeyS');
    await page.focus('#screen');

    await page.click('#fullscreen');
    await page.waitForFunction(() => document.fullscreenElement !== null, { timeout: 5000 });
    t.equal(await page.evaluate(() => document.fullscreenElement.id), 'screen-box', 'full screen shows the screen alone');
    await page.evaluate(() => document.exitFullscreen());
    await page.waitForFunction(() => document.fullscreenElement === null, { timeout: 5000 });

    // The desktop's own keys, from its table, and what the guest sees of them.
    await page.focus('#screen');
    await page.keyboard.press('F11');
    await page.waitForFunction(() => document.fullscreenElement !== null, { timeout: 5000 });
    await page.keyboard.press('F11');
    await page.waitForFunction(() => document.fullscreenElement === null, { timeout: 5000 });
    t.check(true, 'F11 goes to full screen and back');
    await settle(page);
    const logged = (await peekLog(page, KEYS)).length;
    await page.keyboard.press('F12');
    await settle(page);
    t.equal(hex(await peekLog(page, KEYS)), hex([0xF0, 0x07]),
      `F12 resets the guest (its log of ${logged} bytes starts anew), which gets only the key's release`);
  }

  {
    // The picture's size: whole multiples of the framebuffer in device pixels where they fit.
    const cases = [
      { width: 1280, height: 960, dpr: 1, want: 1024 },
      { width: 1280, height: 960, dpr: 2, want: 1024 },      // each pixel 2 x 2 device pixels
      { width: 1280, height: 960, dpr: 1.5, want: 1024 / 1.5 },  // each pixel one device pixel
      { width: 2600, height: 1800, dpr: 1, want: 2048 },
      { width: 800, height: 700, dpr: 1, want: 792 },        // smaller than the framebuffer: fitted
    ];
    for (const c of cases) {
      await page.setViewport({ width: c.width, height: c.height, deviceScaleFactor: c.dpr });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const w = await page.evaluate(() => document.getElementById('screen').getBoundingClientRect().width);
      t.check(Math.abs(w - c.want) < 1 / 32, `a ${c.width} x ${c.height} view at ${c.dpr} device pixels a pixel shows the screen ${c.want.toFixed(1)} wide: ${w.toFixed(1)}`);
    }
    await page.setViewport({ width: 1280, height: 960, deviceScaleFactor: 1 });
  }
  t.equal(page.log.errors, [], 'no console error on the way');
} catch (err) {
  t.check(false, 'the test ran to its end: ' + (err.stack || err));
} finally {
  await browser.close();
  server.close();
  if (!t.failed.length) fs.rmSync(dir, { recursive: true, force: true });
}
t.finish();
