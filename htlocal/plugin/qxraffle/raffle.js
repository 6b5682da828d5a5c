// The raffle plugin's pages that post rows: the draws (every draw's fields in one form, each
// draw's entries below) and the prizes (the list, a new prize, deletes). The routes take a row's
// fields as "<kind>_<n>_<field>" beside its id as "<kind>_<n>__key" (-1: a new record).
import { describe, getJson, send, withParams } from '/js/api.js';
import { el, ask, notify } from '/js/dom.js';
import { collect, optionList, renderFields } from '/js/form.js';
import { renderGrid } from '/js/grid.js';

const kRoutes = '/plugin/qxraffle';
// The time the program keeps for "no time set".
const kUnsetTime = '2006-11-16 00:00:00';
const kTimes = ['startts', 'stopts'];

const kDrawFields = [
  { key: 'name', label: 'Name', kind: 'text', maxlength: 64, help: 'Viewers enter with the name or the number of the draw.' },
  { key: 'isenabled', label: 'Taking entries', kind: 'switch' },
  { key: 'ismultientry', label: 'A viewer may enter more than once', kind: 'switch' },
  { key: 'keyword', label: 'Keyword', kind: 'text', maxlength: 16 },
  { key: 'desc', label: 'Description', kind: 'textarea', rows: 2, maxlength: 512 },
  { key: 'startts', label: 'Opens (UTC)', kind: 'text', maxlength: 19, placeholder: 'YYYY-MM-DD hh:mm:ss' },
  { key: 'stopts', label: 'Closes (UTC)', kind: 'text', maxlength: 19, placeholder: 'YYYY-MM-DD hh:mm:ss' },
  { key: 'currencyId', label: 'Entry paid in', kind: 'select', options: '/plugin/qxloyalty/options/currencies' },
  { key: 'currencyCost', label: 'Cost of an entry', kind: 'number', min: 0, max: 4294967295, step: 1 },
  { key: 'prizepoolid', label: 'Prize pool', kind: 'select', options: `${kRoutes}/options/prizepools` },
  { key: 'isbeheretowin', label: 'Present to win', kind: 'switch' },
  { key: 'isautoentered', label: 'Entered automatically', kind: 'switch' },
];

const kPrizeFields = [
  { key: 'name', label: 'Name', kind: 'text', maxlength: 256 },
  { key: 'desc', label: 'Description', kind: 'textarea', rows: 2, maxlength: 512 },
  { key: 'detail', label: 'Detail', kind: 'text', maxlength: 256 },
  { key: 'isenabled', label: 'On', kind: 'switch' },
  { key: 'isvirtual', label: 'Virtual (a code or key)', kind: 'switch' },
];

// Row `n`: its fields drawn into `into` and filled from `data` (the record's own names), as
// {id, prefix, drawn}.
function drawRow(kind, n, id, fields, data, into, ctx) {
  const prefix = `${kind}_${n}`;
  const drawn = renderFields(fields.map((f) => ({ ...f, key: `${prefix}_${f.key}` })), into, ctx);
  const values = {};
  for (const [name, value] of Object.entries(data)) {
    values[`${prefix}_${name}`] = kTimes.includes(name) && value === kUnsetTime ? '' : value;
  }
  drawn.forEach((f) => f.set(values));
  return { id, prefix, drawn };
}

// Posts the rows to `route`, numbered from 0 as they are posted; true when the program kept
// them all.
async function postRows(route, kind, rows) {
  const body = {};
  rows.forEach((row, n) => {
    body[`${kind}_${n}__key`] = row.id;
    for (const [key, value] of Object.entries(collect(row.drawn))) body[`${kind}_${n}${key.slice(row.prefix.length)}`] = value;
  });
  try {
    const said = describe(await send(route, { method: 'POST', body }));
    notify(said.text, said.error);
    return !said.error && /successful/i.test(said.text);
  } catch (e) {
    notify('The program did not answer', true);
    return false;
  }
}

// Asks, then deletes record `id` by POST; true when the program did.
async function remove(route, id, question) {
  if (!(await ask(question))) return false;
  try {
    const said = describe(await send(withParams(route, { id }), { method: 'POST', body: { id } }));
    notify(said.text, said.error);
    return !said.error;
  } catch (e) {
    notify('The program did not answer', true);
    return false;
  }
}

// A page is drawn anew off screen and takes the old one's place only once it is whole (its
// fields filled, its lists' first rows shown): while it loads, the old page stays clickable
// instead of a half-drawn one whose buttons are not there yet.
export async function renderDraws(part, into, ctx) {
  const page = document.createDocumentFragment();
  let data;
  try {
    data = await getJson(`${kRoutes}/data/draw`);
  } catch (e) {
    if (ctx.failed) ctx.failed(e);
    data = {};
  }
  const draws = data && data.draws && typeof data.draws === 'object' ? Object.entries(data.draws) : [];
  const redraw = () => renderDraws(part, into, ctx);

  const form = el('form', { class: 'form draws', novalidate: true });
  const list = el('div', { class: 'fields' });
  const rows = [];
  const addRow = (id, record) => {
    const box = el('fieldset', { class: 'section row', 'data-id': String(id) },
      el('legend', { text: id === -1 ? 'New draw' : `${record.name || 'Draw'} (draw ${id})` }));
    list.append(box);
    rows.push(drawRow('draws', rows.length, id, kDrawFields, record, box, ctx));
    if (id !== -1) {
      box.append(el('div', { class: 'buttons' }, el('button', {
        type: 'button', class: 'delete danger', text: 'Delete this draw',
        onclick: async () => {
          if (await remove(`${kRoutes}/delete/draw`, id, `Delete the draw "${record.name}"? Its entries are kept.`)) redraw();
        },
      })));
    }
  };
  for (const [id, record] of draws) addRow(Number(id), record || {});
  if (!draws.length) addRow(-1, { isenabled: true });
  const add = el('button', { type: 'button', class: 'add', text: 'Add a draw', onclick: () => addRow(-1, { isenabled: true }) });
  const save = el('button', { type: 'submit', class: 'primary', text: 'Save' });
  form.append(list, el('div', { class: 'buttons' }, add, save));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    save.disabled = true;
    // A new draw left without a name is no draw.
    const named = rows.filter((r) => r.id !== -1 || r.drawn.some((f) => f.key.endsWith('_name') && f.get() !== ''));
    const kept = named.length > 0 && (await postRows(`${kRoutes}/config/draw`, 'draws', named));
    save.disabled = false;
    if (kept) redraw();
  });
  page.append(form);

  // What viewers entered, per draw.
  const grids = [];
  for (const [id, record] of draws) {
    const box = el('section', { class: 'entries', 'data-draw': id }, el('h2', { text: `Entries of ${record.name || `draw ${id}`}` }));
    page.append(box);
    grids.push(renderGrid({
      list: withParams(`${kRoutes}/data/entries`, { drawid: id }),
      rows: 10,
      sort: 'entryid',
      order: 'desc',
      columns: [
        { name: 'entryid', label: 'Entry', sortable: true },
        { name: 'nick', label: 'Viewer', sortable: true },
        { name: 'addedts', label: 'Entered (UTC)', sortable: true },
      ],
      search: [{ field: 'nick', label: 'Viewer contains', op: 'cn' }],
      delete: { route: `${kRoutes}/delete/entry`, method: 'POST', confirm: 'Delete this entry?' },
    }, box, ctx).ready);
  }
  await Promise.all([...grids, ...rows.flatMap((r) => r.drawn.map((f) => f.ready).filter(Boolean))]);
  form.dataset.loaded = 'true';
  into.replaceChildren(page);
}

export async function renderPrizes(part, into, ctx) {
  const page = document.createDocumentFragment();
  let options = [];
  try {
    options = optionList(await getJson(`${kRoutes}/options/prizes`)).filter((o) => Number(o.value) !== 0);
  } catch (e) {
    if (ctx.failed) ctx.failed(e);
  }
  const redraw = () => renderPrizes(part, into, ctx);
  const list = el('ul', { class: 'prizes' });
  for (const o of options) {
    list.append(el('li', { 'data-id': String(o.value) }, el('span', { class: 'name', text: o.text }), ' ', el('button', {
      type: 'button', class: 'delete', text: 'Delete', 'aria-label': `Delete ${o.text}`,
      onclick: async () => {
        if (await remove(`${kRoutes}/delete/prize`, o.value, `Delete the prize "${o.text}"?`)) redraw();
      },
    })));
  }
  page.append(options.length ? list : el('p', { class: 'help', text: 'No prizes yet.' }));

  const form = el('form', { class: 'form prize', novalidate: true });
  const fields = el('fieldset', { class: 'section' }, el('legend', { text: 'New prize' }));
  const row = drawRow('prize', 0, -1, kPrizeFields, { isenabled: true }, fields, ctx);
  const save = el('button', { type: 'submit', class: 'primary', text: 'Add the prize' });
  form.append(fields, el('div', { class: 'buttons' }, save));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    save.disabled = true;
    const kept = await postRows(`${kRoutes}/config/prize`, 'prize', [row]);
    save.disabled = false;
    if (kept) redraw();
  });
  page.append(form);
  form.dataset.loaded = 'true';
  into.replaceChildren(page);
}
