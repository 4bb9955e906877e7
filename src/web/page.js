// The page around the machine: the frame loop on requestAnimationFrame, the
// canvas drawn from the damaged lines, keys by KeyboardEvent.code, the mouse,
// the clipboard, disk images kept in the origin's private file system, and
// snapshots in the desktop's format.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const canvas = $('screen');
  const ctx = canvas.getContext('2d', { alpha: false });

  const IMAGE_LIMIT_BYTES = 1024 * 1024 * 1024;  // the largest image the page takes
  const SYNC_MS = 250;  // written sectors go to storage at most this long after they were written
  const SECTOR = 512;

  let M = null;  // the module
  let api = null;
  let fbW = 0, fbH = 0, image = null;
  let running = false, paused = false, turbo = false;
  let imageName = '', imagePath = '';
  let stats = { instructions: 0, since: performance.now(), mips: 0, idle: false };
  const page = { ready: null, messages: [], jobs: [], instructions: 0 };
  window.riscPage = page;

  // ---------------------------------------------------------------------
  // Messages: a line in the page for what went wrong, a toast for the rest

  function showMessage(text) {
    const p = $('message');
    p.textContent = text;
    p.hidden = !text;
    if (text) page.messages.push(text);
  }
  let toastTimer = 0;
  function toast(text) {
    const t = $('toast');
    t.textContent = text;
    t.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { t.hidden = true; }, 2000);
    page.messages.push(text);
  }

  // ---------------------------------------------------------------------
  // The screen

  let colors = [0x657B83, 0xFDF6E3];
  function setColors(back, fore) {
    colors = [back, fore];
    const abgr = (rgb) => (0xFF000000 | ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF)) >>> 0;
    if (api) api.setColors(abgr(back), abgr(fore));
  }

  function resizeScreen() {
    fbW = api.width();
    fbH = api.height();
    canvas.width = fbW;
    canvas.height = fbH;
    image = null;
    fit();
  }

  // Whole multiples of the framebuffer in device pixels where they fit, else the largest size that does.
  let fittedRatio = 0;
  function fit() {
    if (!fbW) return;
    const dpr = window.devicePixelRatio || 1;
    fittedRatio = dpr;
    const full = document.fullscreenElement != null;
    const availW = full ? window.innerWidth : document.documentElement.clientWidth - 8;
    const availH = full ? window.innerHeight
      : window.innerHeight - $('bar').offsetHeight - $('status').offsetHeight - 8;
    const k = Math.floor(Math.min(availW * dpr / fbW, availH * dpr / fbH));
    let w, h;
    if (k >= 1) {
      w = fbW * k / dpr;
      h = fbH * k / dpr;
    } else {
      const s = Math.max(0.1, Math.min(availW / fbW, availH / fbH));
      w = fbW * s;
      h = fbH * s;
    }
    canvas.style.width = w + 'px';
    canvas.style.height = h + 'px';
  }
  window.addEventListener('resize', fit);

  // The module converts the damaged lines; the canvas takes its pixels straight from the module's memory.
  function draw() {
    const d = new Int32Array(M.HEAP32.buffer, api.draw(), 4);
    const [x, y, w, h] = d;
    if (w === 0) return false;
    const ptr = api.pixels();
    if (!image || image.data.buffer !== M.HEAPU8.buffer || image.ptr !== ptr) {
      image = new ImageData(new Uint8ClampedArray(M.HEAPU8.buffer, ptr, fbW * fbH * 4), fbW, fbH);
      image.ptr = ptr;
    }
    ctx.putImageData(image, 0, 0, x, y, w, h);
    return true;
  }

  // ---------------------------------------------------------------------
  // The frame loop

  // Frames follow the display while the screen changes; once the guest has
  // idled for a while with nothing to draw they go on a plain timer at the
  // same pace, which keeps the browser from composing frames for nothing.
  const QUIET_FRAMES = 30;
  let quiet = 0;
  function schedule() {
    if (quiet >= QUIET_FRAMES) setTimeout(tick, 16);
    else requestAnimationFrame(tick);
  }
  page.quiet = () => quiet >= QUIET_FRAMES;
  function tick() {
    if (!running) {
      requestAnimationFrame(tick);
      return;
    }
    const now = Math.floor(performance.now()) >>> 0;
    if (!paused && !held) {
      const ran = api.frame(now);
      stats.instructions += ran;
      page.instructions += ran;
      stats.idle = api.idle() !== 0;
      if (api.width() !== fbW || api.height() !== fbH) resizeScreen();
    }
    // A change of zoom or of screen changes the device pixel ratio, often without a resize.
    if (window.devicePixelRatio !== fittedRatio) fit();
    const drew = draw();
    storage.maybeSync();
    showStatus();
    quiet = drew || !(stats.idle || paused) ? 0 : quiet + 1;
    schedule();
  }

  const lamps = [];
  for (let i = 7; i >= 0; i--) {
    const s = document.createElement('span');
    s.className = 'lamp';
    s.title = 'LED ' + i;
    $('leds').appendChild(s);
    lamps[i] = s;
  }
  // The status line changes the page only where its text or a lamp changed.
  const shown = { leds: -1, speed: '', state: '' };
  function setText(id, text) {
    if (shown[id] === text) return;
    shown[id] = text;
    $(id).textContent = text;
  }
  function showStatus() {
    const leds = api.leds();
    if (leds !== shown.leds) {
      for (let i = 0; i < 8; i++) lamps[i].classList.toggle('on', ((leds >> i) & 1) === 1);
      shown.leds = leds;
    }
    const now = performance.now();
    if (now - stats.since >= 1000) {
      stats.mips = stats.instructions / (now - stats.since) / 1000;
      page.mips = stats.mips;
      stats.instructions = 0;
      stats.since = now;
      setText('speed', stats.mips.toFixed(1) + ' MIPS');
    }
    setText('state', paused ? 'paused' : turbo ? 'turbo' : stats.idle ? 'idle' : 'running');
  }

  // ---------------------------------------------------------------------
  // Keys and the mouse

  const NEVER_SENT = new Set(['CapsLock', 'NumLock', 'ScrollLock', 'PrintScreen', 'Pause']);
  let heldV = null;  // Ctrl+V's press, held until the paste it makes has set the clipboard

  // The emulator's own keys, by the desktop's table: the action of a press
  // (or of a release, for the mouse buttons that keys hold) is the page's;
  // true when the event was one. Caps Lock, Num Lock, Scroll Lock, Print
  // Screen and Pause never reach the guest, as on the desktop.
  function hostKey(e, press) {
    const mods = (e.ctrlKey ? 1 : 0) | (e.shiftKey ? 2 : 0) | (e.altKey ? 4 : 0) | (e.metaKey ? 8 : 0);
    const action = api.keyAction(e.code, mods, press ? 1 : 0);
    if (!action) return NEVER_SENT.has(e.code);
    const buttons = { 'mouse-left': 1, 'mouse-middle': 2, 'mouse-right': 3 };
    if (action in buttons) {
      if (!e.repeat) api.mouseButton(buttons[action], press ? 1 : 0);
      return true;
    }
    if (e.repeat) return true;
    switch (action) {
      case 'pause': togglePause(); break;
      case 'save-state': saveState(); break;
      case 'load-state': loadStoredState(); break;
      case 'turbo': setTurbo(!turbo); break;
      case 'screenshot': screenshot(); break;
      case 'reset': reset(); break;
      case 'fullscreen': toggleFullscreen(); break;
      case 'record': toast('Recordings are made by the desktop program, not in the page'); break;
      default: break;  // quit: the browser's own
    }
    return true;
  }

  // The keys the guest saw go down and not yet up, and the keys down now: a
  // key let go while the page had no focus or the guest was paused reaches
  // the guest as let go when it can, as on the desktop.
  const guestHeld = new Set(), down = new Set();
  function sendKey(code, press) {
    const sent = api.key(code, press ? 1 : 0);
    if (sent && !paused) {
      if (press) guestHeld.add(code);
      else guestHeld.delete(code);
    }
    return sent;
  }
  function releaseLetGo() {
    if (paused) return;
    for (const code of [...guestHeld]) if (!down.has(code)) sendKey(code, false);
  }

  function onKey(e, press) {
    if (!running) return;
    if (press) down.add(e.code);
    else down.delete(e.code);
    if (hostKey(e, press)) {
      e.preventDefault();
      return;
    }
    if (press && e.code === 'KeyV' && (e.ctrlKey || e.metaKey) && !e.repeat) {
      // The browser fires its paste event after this; the guest gets the V then.
      heldV = setTimeout(releaseHeldV, 150);
      return;
    }
    if (!press && e.code === 'KeyV') releaseHeldV();  // its press goes first
    if (sendKey(e.code, press)) e.preventDefault();
  }
  function releaseHeldV() {
    if (heldV === null) return;
    clearTimeout(heldV);
    heldV = null;
    sendKey('KeyV', true);
  }
  canvas.addEventListener('keydown', (e) => onKey(e, true));
  canvas.addEventListener('keyup', (e) => onKey(e, false));
  canvas.addEventListener('blur', () => {
    releaseHeldV();
    down.clear();
    releaseLetGo();
  });

  function pointerAt(e) {
    const r = canvas.getBoundingClientRect();
    const x = Math.floor((e.clientX - r.left) * fbW / r.width);
    const y = Math.floor((e.clientY - r.top) * fbH / r.height);
    api.mouseMove(Math.min(Math.max(x, 0), fbW - 1), Math.min(Math.max(y, 0), fbH - 1));
  }
  let buttonsDown = 0;
  // Outside the picture the guest's pointer stays at the nearest edge, as on the desktop.
  window.addEventListener('mousemove', (e) => { if (running && !paused) pointerAt(e); });
  canvas.addEventListener('mousedown', (e) => {
    e.preventDefault();
    canvas.focus();
    if (!running || e.button > 2) return;
    pointerAt(e);
    buttonsDown |= 1 << e.button;
    api.mouseButton([1, 2, 3][e.button], 1);
  });
  window.addEventListener('mouseup', (e) => {
    if (!running || e.button > 2 || !(buttonsDown & (1 << e.button))) return;
    buttonsDown &= ~(1 << e.button);
    api.mouseButton([1, 2, 3][e.button], 0);
  });
  canvas.addEventListener('contextmenu', (e) => e.preventDefault());

  // ---------------------------------------------------------------------
  // The clipboard: a paste is the host's text; the guest's puts go to the browser's clipboard

  document.addEventListener('paste', (e) => {
    if (!running || e.target.closest('#copy-box')) return;
    const text = e.clipboardData ? e.clipboardData.getData('text/plain') : '';
    api.setClipboard(text.replace(/\r\n?/g, '\n'));
    e.preventDefault();
    if (heldV !== null) releaseHeldV();
    else toast('Pasted ' + text.length + ' characters for the guest');
  });
  function guestClipboard(text) {
    const show = () => {
      $('copy-text').value = text;
      $('copy-box').hidden = false;
    };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(() => { $('copy-box').hidden = true; }, show);
    } else {
      show();
    }
  }

  // ---------------------------------------------------------------------
  // Buttons

  function togglePause() {
    paused = !paused;
    api.pause(paused ? 1 : 0, Math.floor(performance.now()) >>> 0);
    if (!paused) {
      // The guest goes on with the mouse's buttons as they are now.
      api.mouseButton(1, buttonsDown & 1 ? 1 : 0);
      api.mouseButton(2, buttonsDown & 2 || down.has('AltLeft') ? 1 : 0);
      api.mouseButton(3, buttonsDown & 4 ? 1 : 0);
    }
    releaseLetGo();
    $('pause').setAttribute('aria-pressed', String(paused));
    toast(paused ? 'Paused' : 'Running');
  }
  function setTurbo(on) {
    turbo = on;
    api.setTurbo(on ? 1 : 0);
    $('turbo').setAttribute('aria-pressed', String(on));
    toast(on ? 'Turbo on' : 'Turbo off');
  }
  page.setTurbo = setTurbo;

  function download(bytes, name, type) {
    const url = URL.createObjectURL(new Blob([bytes], { type }));
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }
  function stamp() {
    const d = new Date();
    const p = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
  }
  function screenshot() {
    if (!running) return;
    canvas.toBlob((blob) => {
      const name = `risc-${stamp()}.png`;
      download(blob, name, 'image/png');
      toast('Screenshot: ' + name);
    }, 'image/png');
  }

  // The bar's buttons hand the keyboard back to the guest.
  $('bar').addEventListener('click', (e) => {
    if (e.target.closest('button')) canvas.focus();
  });
  $('pause').addEventListener('click', () => { if (running) togglePause(); });
  $('turbo').addEventListener('click', () => { if (running) setTurbo(!turbo); });
  function reset() {
    if (!running) return;
    api.reset();
    toast('Reset');
  }
  $('reset').addEventListener('click', reset);
  $('screenshot').addEventListener('click', screenshot);
  async function toggleFullscreen() {
    if (document.fullscreenElement) {
      await document.exitFullscreen().catch(() => {});
      return;
    }
    const box = $('screen-box');
    try {
      await box.requestFullscreen();
      // Keys such as Ctrl+W go to the guest where the browser allows it.
      if (navigator.keyboard && navigator.keyboard.lock) await navigator.keyboard.lock().catch(() => {});
      canvas.focus();
    } catch (err) {
      showMessage("Can't go full screen: " + err.message);
    }
  }
  $('fullscreen').addEventListener('click', toggleFullscreen);
  document.addEventListener('fullscreenchange', () => {
    if (!document.fullscreenElement && navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
    fit();
  });
  function readColor(id) { return parseInt($(id).value.slice(1), 16); }
  for (const id of ['color-back', 'color-fore']) {
    $(id).addEventListener('input', () => {
      setColors(readColor('color-back'), readColor('color-fore'));
      localStorage.setItem('risc.colors', $('color-back').value + ' ' + $('color-fore').value);
    });
  }
  const savedColors = (localStorage.getItem('risc.colors') || '').split(' ');
  if (savedColors.length === 2) {
    $('color-back').value = savedColors[0];
    $('color-fore').value = savedColors[1];
    setColors(readColor('color-back'), readColor('color-fore'));
  }

  // ---------------------------------------------------------------------
  // Disk images in the origin's private file system: the page's copy in the
  // module's memory file system is the one the machine opens; sectors it
  // writes go to a worker that holds the stored file open for writing.

  const storage = (function () {
    let worker = null;
    let dirty = new Set();   // sectors written since the last sync
    let lastSync = 0;
    let pending = null;      // a sync on its way
    let failed = false;
    let release = null;      // gives up the image's lock
    let nextId = 1;
    const waiting = new Map();

    function call(message, transfer) {
      const id = nextId++;
      message.id = id;
      return new Promise((resolve) => {
        waiting.set(id, resolve);
        worker.postMessage(message, transfer || []);
      });
    }
    function startWorker() {
      if (worker) return;
      worker = new Worker('disk-worker.js');
      worker.onmessage = (e) => {
        const resolve = waiting.get(e.data.id);
        waiting.delete(e.data.id);
        if (resolve) resolve(e.data);
      };
    }
    async function dir(name) {
      const root = await navigator.storage.getDirectory();
      return root.getDirectoryHandle(name, { create: true });
    }

    // Another tab holding the image keeps this one from it, as the desktop's lock does.
    function lock(name) {
      if (!navigator.locks) return Promise.resolve(() => {});
      return new Promise((resolve) => {
        navigator.locks.request('risc-image/' + name, { ifAvailable: true }, (l) => {
          if (!l) {
            resolve(null);
            return undefined;
          }
          return new Promise((done) => resolve(done));
        });
      });
    }

    function track(path) {
      const node = M.FS.lookupPath(path).node;
      const ops = node.stream_ops;
      node.stream_ops = Object.assign({}, ops, {
        write(stream, buffer, offset, length, position, canOwn) {
          const n = ops.write(stream, buffer, offset, length, position, canOwn);
          for (let s = Math.floor(position / SECTOR); s * SECTOR < position + n; s++) dirty.add(s);
          return n;
        },
      });
      return node;
    }

    let node = null;
    // Runs of written sectors, copied out of the memory file system.
    function takeWrites() {
      const sectors = [...dirty].sort((a, b) => a - b);
      dirty = new Set();
      const writes = [];
      const size = node.usedBytes;
      for (let i = 0; i < sectors.length;) {
        let j = i;
        while (j + 1 < sectors.length && sectors[j + 1] === sectors[j] + 1) j++;
        const at = sectors[i] * SECTOR;
        const end = Math.min(size, (sectors[j] + 1) * SECTOR);
        writes.push({ at, data: node.contents.slice(at, end) });
        i = j + 1;
      }
      return { sectors, writes };
    }
    async function sync() {
      if (pending || dirty.size === 0 || !worker) return pending;
      const { sectors, writes } = takeWrites();
      pending = call({ writes }, writes.map((w) => w.data.buffer)).then((r) => {
        pending = null;
        lastSync = performance.now();
        if (r.error) {
          for (const s of sectors) dirty.add(s);  // kept for the next try: nothing is lost
          if (!failed) showMessage("Can't keep the guest's writes in the browser's storage: " + r.error);
          failed = true;
        } else if (failed) {
          failed = false;
          showMessage('');
          toast("The guest's writes reached the browser's storage again");
        }
      });
      return pending;
    }
    function maybeSync() {
      if (dirty.size && !pending && performance.now() - lastSync >= SYNC_MS) sync();
    }
    async function flush() {
      while (pending || dirty.size) {
        await (pending || sync());
        if (failed) return false;
      }
      return true;
    }

    // Puts the bytes under the name, for good, before the machine boots them.
    async function store(name, bytes) {
      startWorker();
      const r = await call({ store: name, data: bytes }, []);
      if (r.error) throw new Error(r.error);
    }
    async function has(name) {
      try {
        await (await dir('images')).getFileHandle(name);
        return true;
      } catch (e) {
        return false;
      }
    }
    async function read(name) {
      const file = await (await (await dir('images')).getFileHandle(name)).getFile();
      return new Uint8Array(await file.arrayBuffer());
    }
    // Opens the stored image for the guest's writes, under its lock (from lock()).
    async function open(name, path, done) {
      startWorker();
      const r = await call({ open: name });
      if (r.error) {
        done();
        throw new Error(r.error);
      }
      release = done;
      node = track(path);
      dirty = new Set();
    }
    async function close() {
      await flush();
      if (worker) await call({ close: true });
      if (release) release();
      release = null;
      node = null;
    }
    async function saveState(bytes) {
      startWorker();
      return call({ saveState: imageName, data: bytes });
    }
    async function loadState() {
      try {
        const file = await (await (await dir('snapshots')).getFileHandle(imageName + '.state')).getFile();
        return new Uint8Array(await file.arrayBuffer());
      } catch (e) {
        return null;
      }
    }
    return { lock, store, has, read, open, close, flush, maybeSync, saveState, loadState,
      get available() { return !!(navigator.storage && navigator.storage.getDirectory); } };
  })();
  page.flush = () => storage.flush();

  function fileName(name) {
    return name.replace(/[^A-Za-z0-9._-]/g, '_').slice(0, 100) || 'image';
  }

  const inUse = (name) => `The disk image "${name}" is in use in another tab or window of this browser`;

  // The image's lock, taken before anything changes: null (and the message
  // said) when another tab has it.
  async function lockFor(name) {
    const done = await storage.lock(name);
    if (!done) showMessage(inUse(name));
    return done;
  }

  // Boots the image stored under name.
  async function bootStored(name) {
    const done = await lockFor(name);
    if (!done) return false;
    return bootBytes(name, await storage.read(name), done);
  }

  // Boots the bytes as the image name; done is the stored image's lock, or
  // null where there is no storage and the image lives in the page alone.
  async function bootBytes(name, bytes, done) {
    const path = '/images/' + name;
    const old = { imageName, imagePath };
    if (running) {
      const err = api.stop();
      await storage.close();
      running = false;
      if (err) showMessage(err);
    }
    try {
      M.FS.mkdir('/images');
    } catch (e) { /* already there */ }
    if (old.imagePath && old.imagePath !== path) {
      try { M.FS.unlink(old.imagePath); } catch (e) { /* gone */ }
    }
    M.FS.writeFile(path, bytes);
    if (done) {
      try {
        await storage.open(name, path, done);
      } catch (err) {
        done();
        showMessage(`Can't open "${name}" in the browser's storage: ${err.message || err}`);
        return false;
      }
    }
    const err = api.start(path);
    if (!api.running()) {
      showMessage(err);
      await storage.close();
      return false;
    }
    if (err) console.warn(err);
    imageName = name;
    imagePath = path;
    $('image-name').textContent = name;
    localStorage.setItem('risc.image', name);
    running = true;
    paused = false;
    $('pause').setAttribute('aria-pressed', 'false');
    api.setTurbo(turbo ? 1 : 0);
    resizeScreen();
    canvas.focus();
    return true;
  }

  // A disk image: a whole number of sectors with a system the boot ROM finds, not too large.
  function imageProblem(name, bytes) {
    if (bytes.length > IMAGE_LIMIT_BYTES) {
      return `"${name}" is too large for a disk image in the page (${bytes.length} bytes; at most ${IMAGE_LIMIT_BYTES})`;
    }
    if (bytes.length === 0 || bytes.length % SECTOR !== 0) {
      return `"${name}" is not a disk image: its size, ${bytes.length} bytes, is not a whole number of 512-byte sectors`;
    }
    const why = api.checkImage(bytes);
    return why ? `"${name}" is not a disk image: ${why}` : '';
  }

  // A file the user picked or dropped: stored under its name and booted, or refused with a message.
  async function openImageFile(file) {
    if (file.size > IMAGE_LIMIT_BYTES) {
      showMessage(imageProblem(file.name, { length: file.size }));
      return false;
    }
    const bytes = new Uint8Array(await file.arrayBuffer());
    const problem = imageProblem(file.name, bytes);
    if (problem) {
      showMessage(problem);
      return false;
    }
    const name = fileName(file.name);
    if (name === imageName && running) {
      showMessage(`An image named "${name}" runs now; rename the file to boot it beside this one`);
      return false;
    }
    const done = await lockFor(name);
    if (!done) return false;
    try {
      await storage.store(name, bytes);
    } catch (err) {
      done();
      showMessage(`Can't keep "${name}" in the browser's storage: ${err.message || err}`);
      return false;
    }
    showMessage('');
    return bootBytes(name, bytes, done);
  }
  $('open-image').addEventListener('change', (e) => {
    const f = e.target.files[0];
    e.target.value = '';
    if (f) openImageFile(f);
  });

  $('download-image').addEventListener('click', async () => {
    if (!running) return;
    await storage.flush();
    download(M.FS.readFile(imagePath), imageName, 'application/octet-stream');
  });

  // ---------------------------------------------------------------------
  // Snapshots, in the desktop's format

  // The browser's own codecs, which the module's snapshots take: zlib
  // streams (the "deflate" format) and SHA-256.
  async function deflate(bytes) {
    const packed = new Blob([bytes]).stream().pipeThrough(new CompressionStream('deflate'));
    return new Uint8Array(await new Response(packed).arrayBuffer());
  }
  // A zlib stream unpacked into room bytes: status 0 when it ended (in got
  // bytes), 1 when it holds more than the room, 2 when it is damaged.
  async function inflate(bytes, room) {
    const out = new Uint8Array(room);
    let got = 0;
    const reader = new Blob([bytes]).stream().pipeThrough(new DecompressionStream('deflate')).getReader();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return { status: 0, out, got };
        if (value.length > room - got) {
          reader.cancel().catch(() => {});
          out.set(value.subarray(0, room - got), got);
          return { status: 1, out, got: room };
        }
        out.set(value, got);
        got += value.length;
      }
    } catch (e) {
      return { status: 2, out, got };
    }
  }
  // The digest of the bytes as they are at the call (the browser takes a copy then).
  function sha256(bytes) {
    if (!(window.crypto && crypto.subtle)) {
      return Promise.reject(new Error('the browser hashes only on a page served securely (https, or from localhost)'));
    }
    return crypto.subtle.digest('SHA-256', bytes).then((d) => new Uint8Array(d));
  }
  // The disk image as the module's file system holds it.
  function imageBytes() {
    const node = M.FS.lookupPath(imagePath).node;
    return node.contents ? node.contents.subarray(0, node.usedBytes) : new Uint8Array(0);
  }
  const stateBytes = () => M.HEAPU8.slice(api.stateBytes(), api.stateBytes() + api.stateSize());

  // One snapshot at a time goes in or out; a load holds the machine until it is in.
  let stateQueue = Promise.resolve();
  function oneAtATime(f) {
    const done = stateQueue.then(f);
    stateQueue = done.catch(() => {});
    return done;
  }
  let held = false;

  // The machine as a snapshot file's bytes, or null (and the message said).
  function takeState() {
    return oneAtATime(async () => {
      const name = imageName + '.state';
      const err = api.saveBegin(name);
      if (err) {
        showMessage(err);
        return null;
      }
      // The machine goes on meanwhile: its RAM and the image are taken now.
      const hashed = sha256(imageBytes());
      const raw = stateBytes();
      let packed, digest;
      try {
        [packed, digest] = await Promise.all([deflate(raw), hashed]);
      } catch (e) {
        showMessage(`Can't save snapshot "${name}": ${e.message || e}`);
        return null;
      }
      const why = api.saveFinish(packed, digest);
      if (why) {
        showMessage(why);
        return null;
      }
      return stateBytes();
    });
  }
  function putState(bytes, what) {
    return oneAtATime(async () => {
      held = true;
      try {
        let err = api.loadCheck(what, bytes);
        if (err) {
          showMessage(err);
          return false;
        }
        const at = api.streamAt();
        const ram = await inflate(bytes.subarray(at, at + api.streamSize()), api.room());
        let digest;
        try {
          digest = await sha256(imageBytes());
        } catch (e) {
          showMessage(`Can't load snapshot "${what}": ${e.message || e}`);
          return false;
        }
        err = api.loadFinish(ram.out.subarray(0, ram.got), ram.status, digest);
        if (err) {
          showMessage(err);
          return false;
        }
      } finally {
        held = false;
      }
      const note = api.note();
      if (note) showMessage(note);
      if (api.width() !== fbW || api.height() !== fbH) resizeScreen();
      toast('Loaded the machine from ' + what);
      return true;
    });
  }
  async function saveState() {
    if (!running) return;
    await storage.flush();
    const bytes = await takeState();
    if (!bytes) return;
    const r = await storage.saveState(bytes);
    if (r.error) showMessage("Can't keep the snapshot in the browser's storage: " + r.error);
    else toast('Saved the machine to the browser\'s storage');
  }
  page.saveState = saveState;
  $('save-state').addEventListener('click', saveState);
  async function loadStoredState() {
    if (!running) return;
    const bytes = await storage.loadState();
    if (!bytes) {
      showMessage(`No snapshot of "${imageName}" is in the browser's storage`);
      return;
    }
    putState(bytes, imageName + '.state');
  }
  $('load-state').addEventListener('click', loadStoredState);
  $('download-state').addEventListener('click', async () => {
    if (!running) return;
    await storage.flush();
    const bytes = await takeState();
    if (bytes) download(bytes, imageName + '.state', 'application/octet-stream');
  });
  $('upload-state').addEventListener('change', async (e) => {
    const f = e.target.files[0];
    e.target.value = '';
    if (!f || !running) return;
    if (f.size > 64 * 1024 * 1024) {
      showMessage(`Can't load snapshot "${f.name}": it is ${f.size} bytes, larger than any snapshot (67108864 bytes at most)`);
      return;
    }
    putState(new Uint8Array(await f.arrayBuffer()), f.name);
  });

  // ---------------------------------------------------------------------
  // Dropped files: a disk image boots, any other file goes to the guest

  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', async (e) => {
    e.preventDefault();
    if (!api) return;
    const files = [...e.dataTransfer.files];
    for (const f of files) {
      if (f.size > IMAGE_LIMIT_BYTES) {
        showMessage(`"${f.name}" is too large to drop on the page (${f.size} bytes)`);
        continue;
      }
      const bytes = new Uint8Array(await f.arrayBuffer());
      if (bytes.length % SECTOR === 0 && bytes.length > 0 && api.checkImage(bytes) === '') await openImageFile(f);
      else sendFile(f.name, bytes);
    }
  });

  // The ZURide jobs, newest last: each dropped file, and each file asked of the guest.
  function showJobs() {
    const ul = $('jobs');
    ul.textContent = '';
    for (const j of page.jobs) {
      const li = document.createElement('li');
      li.textContent = `${j.direction} ${j.name}: ${j.state}`;
      if (j.download) {
        const a = document.createElement('button');
        a.textContent = 'Download';
        a.addEventListener('click', () => download(j.download, j.name, 'application/octet-stream'));
        li.append(' ', a);
      }
      ul.appendChild(li);
    }
  }
  function job(direction, name) {
    for (let i = page.jobs.length - 1; i >= 0; i--) {
      const j = page.jobs[i];
      if (j.direction === direction && j.name === name && !j.ended) return j;
    }
    return null;
  }
  function sendFile(name, bytes) {
    if (!running) return;
    const r = api.dropFile(name, bytes);
    // The module's lines name the dropped file by the path it was given there.
    const line = (r.error || r.line).replace(/^risc: /, '').split('/dropped/').join('');
    if (r.error) {
      page.jobs.push({ direction: 'to the guest', name, state: line, ended: true });
      showMessage(line);
    } else {
      // "NAME queued for the guest" or "NAME copied to JOBNAME, queued for the guest"
      const m = line.match(/(?:copied to |^)(\S+?),? queued for the guest/);
      page.jobs.push({ direction: 'to the guest', name: m ? m[1] : name, state: 'queued' });
      toast(`${m ? m[1] : name} queued for the guest`);
    }
    showJobs();
  }
  page.sendFile = sendFile;
  // Lines of the ZURide device move the jobs on.
  function zurideLine(line) {
    let m;
    if ((m = line.match(/^ZURide REC Filename: (\S+) size (\d+)/))) {
      const j = job('to the guest', m[1]) || page.jobs[page.jobs.push({ direction: 'to the guest', name: m[1] }) - 1];
      j.state = `sending ${m[2]} bytes`;
    } else if ((m = line.match(/^ZURide SND Filename: (\S+)/))) {
      const j = job('from the guest', m[1]) || page.jobs[page.jobs.push({ direction: 'from the guest', name: m[1] }) - 1];
      j.state = 'receiving';
    } else if ((m = line.match(/^ZURide (REC|SND) (done|refused|failed|aborted by the guest): (\S+?):? (.*)$/))) {
      const direction = m[1] === 'REC' ? 'to the guest' : 'from the guest';
      const j = job(direction, m[3]) || page.jobs[page.jobs.push({ direction, name: m[3] }) - 1];
      j.state = m[2] === 'done' ? 'done, ' + m[4] : `${m[2]}: ${m[4]}`;
      j.ended = true;
      if (m[1] === 'SND' && m[2] === 'done') {
        try {
          j.download = M.FS.readFile(m[3]);
        } catch (err) {
          j.state += ' (the file is gone)';
        }
      }
    } else {
      return;
    }
    showJobs();
  }

  // A file asked of the guest: the job file a desktop user would write.
  $('ask-file').addEventListener('submit', (e) => {
    e.preventDefault();
    const name = $('ask-name').value.trim();
    if (!running || !name) return;
    if (!/^[!-~]{1,31}$/.test(name) || /^ZURide\.(REC|SND)$/.test(name)) {
      showMessage(`"${name}" is no name a ZURide job can take (1 to 31 printable characters, no blanks)`);
      return;
    }
    try {
      M.FS.writeFile('ZURide.SND', name + '\n');
      page.jobs.push({ direction: 'from the guest', name, state: 'asked' });
      showJobs();
    } catch (err) {
      showMessage("Can't ask the guest for the file: " + err.message);
    }
    canvas.focus();
  });

  // ---------------------------------------------------------------------
  // Start

  function bind() {
    const c = M.cwrap;
    const start = c('web_start', 'string', ['string']);
    const check = c('web_check_image', 'string', ['number', 'number']);
    const drop = c('web_drop_file', 'string', ['string', 'number', 'number']);
    const saveFinish = c('web_save_finish', 'string', ['number', 'number', 'number']);
    const loadCheck = c('web_load_check', 'string', ['string', 'number', 'number']);
    const loadFinish = c('web_load_finish', 'string', ['number', 'number', 'number', 'number']);
    const withBytes = (bytes, f) => {
      const p = M._malloc(bytes.length || 1);
      M.HEAPU8.set(bytes, p);
      try {
        return f(p, bytes.length);
      } finally {
        M._free(p);
      }
    };
    api = {
      start,
      stop: c('web_stop', 'string', []),
      running: () => M._web_width() !== 0,
      frame: M._web_frame,
      idle: M._web_idle,
      width: M._web_width,
      height: M._web_height,
      framebuffer: M._web_framebuffer,
      draw: M._web_draw,
      pixels: M._web_pixels,
      setColors: M._web_set_colors,
      key: c('web_key', 'number', ['string', 'number']),
      keyAction: c('web_key_action', 'string', ['string', 'number', 'number']),
      mouseMove: M._web_mouse_move,
      mouseButton: M._web_mouse_button,
      setTurbo: M._web_set_turbo,
      pause: M._web_pause,
      reset: M._web_reset,
      leds: M._web_leds,
      setClipboard: c('web_set_clipboard', null, ['string']),
      saveBegin: c('web_save_begin', 'string', ['string']),
      saveFinish: (packed, digest) =>
        withBytes(packed, (p, n) => withBytes(digest, (d) => saveFinish(p, n, d))),
      stateBytes: M._web_state_bytes,
      stateSize: M._web_state_size,
      loadCheck: (name, bytes) => withBytes(bytes, (p, n) => loadCheck(name, p, n)),
      streamAt: M._web_load_stream_at,
      streamSize: M._web_load_stream_size,
      room: M._web_load_room,
      loadFinish: (raw, status, digest) =>
        withBytes(raw, (p, n) => withBytes(digest, (d) => loadFinish(p, n, status, d))),
      note: c('web_note', 'string', []),
      peek: M._web_peek,
      checkImage: (bytes) => withBytes(bytes, check),
      dropFile: (name, bytes) => {
        const line = withBytes(bytes, (p, n) => drop(name, p, n));
        return line.startsWith('!') ? { error: line.slice(1) } : { line, name: line };
      },
    };
    page.api = api;
    setColors(colors[0], colors[1]);
  }

  async function boot() {
    M = await createRisc({
      print: (t) => {
        console.log(t);
        zurideLine(t);
      },
      printErr: (t) => {
        console.warn(t);
        showMessage(t);
      },
      onGuestClipboard: guestClipboard,
    });
    bind();
    requestAnimationFrame(tick);

    if (!storage.available) {
      showMessage("This browser gives the page no private file system: the guest's writes last until the page closes");
    }
    const params = new URLSearchParams(location.search);
    const wanted = params.get('image');
    let name = null, url = null;
    if (wanted) {
      url = new URL(wanted, location.href);
      if (url.origin !== location.origin) {
        showMessage(`The image "${wanted}" is not on this page's own site; the page loads nothing from elsewhere`);
        url = null;
      } else {
        name = fileName(decodeURIComponent(url.pathname.split('/').pop()));
      }
    }
    if (!url) {
      name = localStorage.getItem('risc.image') || 'demo.img';
      if (name === 'demo.img' || !(storage.available && await storage.has(name))) {
        name = 'demo.img';
        url = new URL('demo.img', location.href);
      }
    }
    try {
      if (storage.available) {
        if (!(await storage.has(name))) {
          const bytes = await fetchImage(url, name);
          if (!bytes) return;
          await storage.store(name, bytes);
        }
        await bootStored(name);
      } else {
        const bytes = await fetchImage(url, name);
        if (bytes) await bootBytes(name, bytes, null);
      }
    } catch (err) {
      showMessage(`Can't start "${name}": ${err.message || err}`);
    }
  }
  async function fetchImage(url, name) {
    if (!url) url = new URL(name, location.href);
    const r = await fetch(url, { cache: 'no-cache' });
    if (!r.ok) {
      showMessage(`Can't load the disk image "${url.pathname}": ${r.status} ${r.statusText}`);
      return null;
    }
    const announced = Number(r.headers.get('Content-Length') || 0);
    if (announced > IMAGE_LIMIT_BYTES) {
      showMessage(imageProblem(name, { length: announced }));
      return null;
    }
    const bytes = new Uint8Array(await r.arrayBuffer());
    const problem = imageProblem(name, bytes);
    if (problem) {
      showMessage(problem);
      return null;
    }
    return bytes;
  }

  window.addEventListener('pagehide', () => { if (running) storage.flush(); });
  page.ready = boot();
})();
