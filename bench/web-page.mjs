// The web page's speed and load in headless Chromium on this machine:
// guest instructions per second in turbo on the busy guest's loop
// (bench/busy-guest.s) and on risc_bench's integer mix, and the CPU the
// browser takes, in percent of one core, while the demo idles and while a
// guest redraws the whole screen every frame (bench/redraw-guest.s).
//
//     scripts/web && node bench/web-page.mjs [BUILD_DIR] [WEB_DIR] [SECONDS]
//
// Needs the native build's risc-mkimage and tests/system/web's npm ci.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launch, open, run, serve, settle, tempDir } from '../tests/system/web/browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.argv[2] || 'build';
const web = process.argv[3] || 'build-web';
const seconds = Number(process.argv[4] || 10);
const dir = tempDir();

// The integer mix of risc_bench, as a boot program.
const bench = fs.readFileSync(path.join(here, 'risc_bench.cpp'), 'utf8');
const mix = bench.match(/\{"integer_mix", R"\(([\s\S]*?)\)"\}/)[1];
fs.writeFileSync(path.join(dir, 'mix.s'), '        B     loop\n        .word 0, 0, 0, 0, 0, 0, 0\n' + mix);
const mkimage = path.join(build, 'risc-mkimage');
run(mkimage, [path.join(dir, 'mix.s'), path.join(dir, 'mix.img')]);
run(mkimage, [path.join(here, 'busy-guest.s'), path.join(dir, 'busy.img')]);
run(mkimage, [path.join(here, 'redraw-guest.s'), path.join(dir, 'redraw.img')]);

const server = await serve(web, dir);
const origin = server.url.slice(0, -1);
const browser = await launch(path.join(dir, 'profile'));
const ticks = 100;  // clock ticks per second of /proc/PID/stat

// CPU seconds of the browser and every process under it.
function cpuSeconds() {
  const root = browser.process().pid;
  const children = new Map();
  const stats = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const ppid = Number(f[1]);
      stats.set(Number(name), (Number(f[11]) + Number(f[12])) / ticks);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch (e) { /* gone */ }
  }
  let total = 0;
  const walk = (pid) => {
    total += stats.get(pid) || 0;
    for (const c of children.get(pid) || []) walk(c);
  };
  walk(root);
  return total;
}

async function measure(image, turbo) {
  const page = await open(browser, server.url + (image === 'demo.img' ? '?image=demo.img' : '?image=files/' + image), origin);
  await page.waitForFunction(() => window.riscPage.api && window.riscPage.api.running(), { timeout: 20000 });
  if (image === 'demo.img') await settle(page);
  if (turbo) await page.evaluate(() => window.riscPage.setTurbo(true));
  await new Promise((r) => setTimeout(r, 2000));
  const cpu0 = cpuSeconds(), t0 = Date.now();
  const m0 = await page.metrics();
  const n0 = await page.evaluate(() => window.riscPage.instructions);
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const n1 = await page.evaluate(() => window.riscPage.instructions);
  const m1 = await page.metrics();
  const wall = (Date.now() - t0) / 1000;
  const cpu = cpuSeconds() - cpu0;
  await page.close();
  return {
    mips: (n1 - n0) / wall / 1e6,
    browserCpu: 100 * cpu / wall,
    pageCpu: 100 * (m1.TaskDuration - m0.TaskDuration) / wall,
  };
}

const only = process.env.ROWS ? process.env.ROWS.split(',').map(Number) : null;
const rows = [
  ['busy guest loop, turbo', 'busy.img', true],
  ['integer mix, turbo', 'mix.img', true],
  ['demo idling', 'demo.img', false],
  ['redraw every frame', 'redraw.img', false],
];
console.log(`Chromium ${await browser.version()}, ${seconds} s each`);
for (const [name, image, turbo] of rows.filter((r, i) => !only || only.includes(i))) {
  const r = await measure(image, turbo);
  console.log(`${name.padEnd(24)} ${r.mips.toFixed(1).padStart(7)} M guest instructions/s, ` +
    `page main thread ${r.pageCpu.toFixed(1)} % of a core, all browser processes ${r.browserCpu.toFixed(1)} %`);
}
await browser.close();
server.close();
fs.rmSync(dir, { recursive: true, force: true });
