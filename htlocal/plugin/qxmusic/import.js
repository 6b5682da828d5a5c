// The import page: the folder is stored as the import folder, scanned by the program, the music
// files found are shown as a tree to tick, and the ticked ones are imported in batches.
import { describe, getJson, send } from '/js/api.js';
import { el, clear, uid, notify } from '/js/dom.js';

const kRoutes = '/plugin/qxmusic';
// Files one import request may name, and how often a running scan is asked again.
const kBatch = 200;
const kPollMs = 300;

const $ = (id) => document.getElementById(id);
const state = $('state');
let requestId = 0;

const say = (text) => { state.textContent = text; };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A folder of the answer: its members other than "id" are its sub-folders and files (an object
// with only an id is a file).
function drawFolder(node, into) {
  const names = Object.keys(node).filter((n) => n !== 'id' && node[n] && typeof node[n] === 'object');
  names.sort((a, b) => a.localeCompare(b, undefined, { sensitivity: 'base' }));
  const list = el('ul');
  for (const name of names) {
    const child = node[name];
    const isFile = Object.keys(child).every((n) => n === 'id');
    const boxId = uid('t');
    const box = el('input', { id: boxId, type: 'checkbox' });
    const item = el('li', { class: isFile ? 'file' : 'folder' }, box, el('label', { for: boxId, text: name }));
    if (isFile) {
      box.dataset.file = String(child.id);
    } else {
      // A folder's box ticks everything below it.
      box.addEventListener('change', () => {
        item.querySelectorAll('input[type="checkbox"]').forEach((b) => { b.checked = box.checked; });
      });
      drawFolder(child, item);
    }
    list.append(item);
  }
  into.append(list);
}

async function scan(folder) {
  results(false);
  say('Storing the folder...');
  const stored = await send(`${kRoutes}/set/config`, { method: 'POST', body: { field: 'LastImportPath', value: folder } });
  const said = describe(stored);
  if (said.error || !/successful/i.test(said.text)) {
    say('');
    notify('That folder is not inside your music folders (see the Music Player page).', true);
    return;
  }
  say('Looking for music files...');
  const started = await getJson(`${kRoutes}/import/local`);
  requestId = Number(started.requestid) || 0;
  let tree = { scanning: true };
  while (tree && tree.scanning === true) {
    await sleep(kPollMs);
    tree = await getJson(`${kRoutes}/import/results`, { requestid: requestId });
  }
  const box = clear($('tree'));
  if (!tree || !Object.keys(tree).length) {
    say('No music files found there.');
    return;
  }
  for (const root of Object.keys(tree)) {
    const top = el('ul');
    const item = el('li', { class: 'folder' }, el('span', { text: root }));
    drawFolder(tree[root], item);
    top.append(item);
    box.append(top);
  }
  const count = box.querySelectorAll('input[data-file]').length;
  say(`${count} music ${count === 1 ? 'file' : 'files'} found.`);
  results(true);
}

function results(shown) {
  $('results').hidden = !shown;
}

async function importTicked() {
  const files = [...document.querySelectorAll('#tree input[data-file]:checked')].map((b) => Number(b.dataset.file));
  if (!files.length) {
    notify('Tick the files to import first', true);
    return;
  }
  const button = $('import');
  button.disabled = true;
  let imported = 0;
  let failed = false;
  // The files the program left out, each with why, from every batch's answer.
  const leftOut = [];
  try {
    for (let at = 0; at < files.length; at += kBatch) {
      say(`Importing ${Math.min(at + kBatch, files.length)} of ${files.length}...`);
      const answer = await send(`${kRoutes}/import/local?requestid=${requestId}`,
        { method: 'POST', body: { files: files.slice(at, at + kBatch) } });
      const result = answer.kind === 'json' && answer.value ? String(answer.value.result || '') : '';
      const match = /^Successful\. Imported (\d+) songs(?:\.|; left out \d+: (.+))$/s.exec(result);
      if (answer.status >= 400 || !match) {
        failed = true;
        notify(describe(answer).text, true);
        break;
      }
      imported += Number(match[1]);
      if (match[2]) leftOut.push(match[2]);
    }
  } catch (e) {
    failed = true;
    notify('The program did not answer', true);
  } finally {
    button.disabled = false;
  }
  let text = `Import Local Media: ${failed ? 'Failed after' : 'Successful.'} ${imported} new ${imported === 1 ? 'song' : 'songs'}.`;
  if (leftOut.length) text += ` Left out: ${leftOut.join(', ')}`;
  say(text);
  if (!failed) notify(text, leftOut.length > 0);
}

$('scan').addEventListener('submit', async (event) => {
  event.preventDefault();
  const folder = $('folder').value.trim();
  if (!folder) {
    notify('Type the folder first', true);
    return;
  }
  $('look').disabled = true;
  try {
    await scan(folder);
  } catch (e) {
    say('');
    notify('The program did not answer', true);
  } finally {
    $('look').disabled = false;
  }
});
$('all').addEventListener('click', () => document.querySelectorAll('#tree input').forEach((b) => { b.checked = true; }));
$('none').addEventListener('click', () => document.querySelectorAll('#tree input').forEach((b) => { b.checked = false; }));
$('import').addEventListener('click', importTicked);

// The folder scanned last.
getJson(`${kRoutes}/data/plugin`)
  .then((data) => {
    if (data && typeof data.LastImportPath === 'string' && !$('folder').value) $('folder').value = data.LastImportPath;
  })
  .catch(() => {})
  .finally(() => { document.body.dataset.ready = 'true'; });
