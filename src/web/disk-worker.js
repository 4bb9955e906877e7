// The page's storage: disk images and snapshots in the origin's private file
// system. The running image stays open here for writing, in place, so the
// guest's sectors reach storage without copying the whole file.
'use strict';

let open = null;  // { name, handle }
let queue = Promise.resolve();

async function dir(name) {
  const root = await navigator.storage.getDirectory();
  return root.getDirectoryHandle(name, { create: true });
}

function closeOpen() {
  if (!open) return;
  open.handle.flush();
  open.handle.close();
  open = null;
}

// A whole file, or none: what a failed write left is removed.
async function writeWhole(dirName, name, data) {
  const folder = await dir(dirName);
  const file = await folder.getFileHandle(name, { create: true });
  const h = await file.createSyncAccessHandle();
  try {
    h.truncate(0);
    let at = 0;
    while (at < data.length) {
      const n = h.write(data.subarray(at), { at });
      if (n <= 0) throw new Error('the storage took no more bytes');
      at += n;
    }
    h.flush();
  } catch (err) {
    h.close();
    await folder.removeEntry(name).catch(() => {});
    throw err;
  }
  h.close();
}

async function handle(m) {
  if (m.store !== undefined) {
    if (open && open.name === m.store) closeOpen();
    await writeWhole('images', m.store, m.data);
  } else if (m.open !== undefined) {
    closeOpen();
    const file = await (await dir('images')).getFileHandle(m.open);
    open = { name: m.open, handle: await file.createSyncAccessHandle() };
  } else if (m.writes !== undefined) {
    if (!open) throw new Error('no image is open');
    for (const w of m.writes) {
      const n = open.handle.write(w.data, { at: w.at });
      if (n !== w.data.length) throw new Error(`only ${n} of ${w.data.length} bytes were written`);
    }
    open.handle.flush();
  } else if (m.close !== undefined) {
    closeOpen();
  } else if (m.saveState !== undefined) {
    await writeWhole('snapshots', m.saveState + '.state', m.data);
  }
}

function describe(err) {
  if (err && err.name === 'QuotaExceededError') return 'the storage is full';
  if (err && err.name === 'NotAllowedError') return 'the browser denies the page its storage';
  return (err && err.message) || String(err);
}

onmessage = (e) => {
  const m = e.data;
  queue = queue.then(() => handle(m)).then(
    () => postMessage({ id: m.id }),
    (err) => postMessage({ id: m.id, error: describe(err) }));
};
