// The one grid renderer: a paged, sortable, searchable list from a route that answers
// {"page","total","records","rows":[{"id","cell"}]}, with row actions.
import { describe, getJson, send, withParams } from './api.js';
import { el, clear, uid, ask, notify } from './dom.js';
import { attachSuggestions } from './form.js';

// An image a cell may show: this server's, or an http(s) address.
function imageSource(src) {
  if (!src) return null;
  try {
    const url = new URL(src, location.href);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch (e) {
    return null;
  }
}

// A cell as the routes build it (HTML), parsed inertly: a template's content is never rendered,
// so nothing in it runs or loads. Text, <br>, <img> (with only src, width, height) and <a> to a
// page of these pages ("#/...", with only its href) are kept; any other element shows as its text.
export function renderCell(html) {
  const template = document.createElement('template');
  template.innerHTML = html === undefined || html === null ? '' : String(html);
  const out = document.createDocumentFragment();
  for (const node of template.content.childNodes) {
    if (node.nodeType === Node.TEXT_NODE) {
      out.append(node.data);
    } else if (node.nodeType === Node.ELEMENT_NODE) {
      const tag = node.localName;
      if (tag === 'br') {
        out.append(document.createElement('br'));
      } else if (tag === 'img') {
        const src = imageSource(node.getAttribute('src'));
        if (src === null) continue;
        const img = document.createElement('img');
        img.src = src;
        img.alt = '';
        for (const size of ['width', 'height']) {
          const v = node.getAttribute(size);
          if (v && /^\d{1,4}$/.test(v)) img.setAttribute(size, v);
        }
        out.append(img);
      } else if (tag === 'a' && /^#\//.test(node.getAttribute('href') || '')) {
        out.append(el('a', { href: node.getAttribute('href'), text: node.textContent }));
      } else {
        out.append(node.textContent);
      }
    }
  }
  return out;
}

export function renderGrid(part, into, ctx) {
  const columns = part.columns || [];
  const rows = part.rows || 10;
  const state = { page: 1, total: 0, sidx: part.sort || '', sord: part.order || 'asc', searches: {} };
  const box = el('div', { class: 'grid' });
  into.append(box);

  // Search boxes and the add button.
  const toolbar = el('form', { class: 'toolbar', role: 'search' });
  const searchInputs = [];
  for (const s of part.search || []) {
    const id = uid('q');
    const input = el('input', { id, type: 'search', name: s.field, autocomplete: 'off' });
    if (s.suggest) attachSuggestions(input, s.suggest);
    searchInputs.push({ search: s, input });
    toolbar.append(el('div', { class: 'field' }, el('label', { for: id, text: s.label || s.field }), input));
  }
  if (searchInputs.length) {
    toolbar.append(el('div', { class: 'buttons' }, el('button', { type: 'submit', text: 'Search' }),
      el('button', { type: 'button', text: 'Clear', onclick: () => { searchInputs.forEach((s) => { s.input.value = ''; }); runSearch(); } })));
  }
  if (part.add) toolbar.append(el('a', { class: 'button add', href: ctx.pageHref(part.add, -1), text: part.addLabel || 'Add' }));
  if (toolbar.childNodes.length) box.append(toolbar);
  const runSearch = () => {
    state.searches = {};
    for (const s of searchInputs) if (s.input.value.trim() !== '') state.searches[s.search.field] = { op: s.search.op || 'cn', data: s.input.value.trim() };
    state.page = 1;
    load();
  };
  toolbar.addEventListener('submit', (e) => { e.preventDefault(); runSearch(); });

  // The table.
  const headRow = el('tr');
  const sortButtons = [];
  for (const c of columns) {
    const th = el('th', { scope: 'col' });
    if (c.sortable) {
      const b = el('button', { type: 'button', class: 'sort', 'data-column': c.name, text: c.label || c.name });
      b.addEventListener('click', () => {
        if (state.sidx === c.name) state.sord = state.sord === 'asc' ? 'desc' : 'asc';
        else { state.sidx = c.name; state.sord = 'asc'; }
        state.page = 1;
        load();
      });
      sortButtons.push({ column: c.name, th });
      th.append(b);
    } else {
      th.textContent = c.label || c.name;
    }
    headRow.append(th);
  }
  const actions = part.open || part.delete;
  if (actions) headRow.append(el('th', { scope: 'col', class: 'actions' }, el('span', { class: 'visually-hidden', text: 'Actions' })));
  const body = el('tbody');
  const table = el('table', { class: 'rows' }, el('thead', {}, headRow), body);
  box.append(el('div', { class: 'table' }, table));

  // The pager goes by "total" (pages): "records" may count the whole table under a filter.
  const prev = el('button', { type: 'button', class: 'prev', text: 'Previous' });
  const next = el('button', { type: 'button', class: 'next', text: 'Next' });
  const where = el('span', { class: 'where', 'aria-live': 'polite' });
  prev.addEventListener('click', () => { if (state.page > 1) { state.page -= 1; load(); } });
  next.addEventListener('click', () => { if (state.page < state.total) { state.page += 1; load(); } });
  box.append(el('div', { class: 'pager' }, prev, where, next));

  const showRows = (answer) => {
    clear(body);
    const list = Array.isArray(answer.rows) ? answer.rows : [];
    for (const r of list) {
      const tr = el('tr', { 'data-id': String(r.id) });
      const cells = Array.isArray(r.cell) ? r.cell : [];
      columns.forEach((c, i) => tr.append(el('td', { 'data-label': c.label || c.name }, renderCell(cells[i]))));
      if (actions) {
        const td = el('td', { class: 'actions' });
        if (part.open) td.append(el('a', { class: 'open', href: ctx.pageHref(part.open, r.id), text: 'Open', 'aria-label': `Open ${r.id}` }));
        if (part.delete) td.append(el('button', { type: 'button', class: 'delete', text: 'Delete', 'aria-label': `Delete ${r.id}`, onclick: () => remove(r.id) }));
        tr.append(td);
      }
      body.append(tr);
    }
    if (!list.length) body.append(el('tr', { class: 'empty' }, el('td', { colspan: columns.length + (actions ? 1 : 0), text: 'Nothing here.' })));
  };

  let generation = 0;
  const load = async () => {
    const mine = ++generation;
    const rules = Object.entries(state.searches).map(([field, s]) => ({ field, op: s.op, data: s.data }));
    const params = { page: state.page, rows, sidx: state.sidx, sord: state.sord, _search: rules.length > 0 };
    if (rules.length) params.filters = { groupOp: 'AND', rules };
    box.dataset.loading = 'true';
    try {
      // A module page may hand its own source (the same answer from a list it pages itself).
      const answer = part.source ? await part.source(params) : await getJson(part.list, params);
      if (mine !== generation) return;
      state.page = Number(answer.page) || state.page;
      state.total = Math.max(0, Math.ceil(Number(answer.total) || 0));
      showRows(answer);
      const records = Number(answer.records) || 0;
      where.textContent = state.total ? `Page ${state.page} of ${state.total} (${records} ${records === 1 ? 'record' : 'records'})` : 'No records';
    } catch (e) {
      if (mine !== generation) return;
      clear(body);
      where.textContent = '';
      if (ctx.failed) ctx.failed(e);
    }
    prev.disabled = state.page <= 1;
    next.disabled = state.page >= state.total;
    for (const s of sortButtons) s.th.setAttribute('aria-sort', s.column === state.sidx ? (state.sord === 'asc' ? 'ascending' : 'descending') : 'none');
    box.dataset.page = String(state.page);
    box.dataset.loading = 'false';
  };

  const remove = async (id) => {
    const d = part.delete;
    if (d.confirm && !(await ask(d.confirm))) return;
    const method = (d.method || 'POST').toUpperCase();
    try {
      const answer = await send(withParams(d.route, { id }), method === 'POST' || method === 'PUT' ? { method, body: { id } } : { method });
      const said = describe(answer);
      notify(said.text, said.error);
    } catch (e) {
      notify('The program did not answer', true);
    }
    load();
  };

  if (ctx.changes) ctx.changes.addEventListener('changed', () => load());
  // Settles once the first page's rows are shown (or failed): a page drawn anew off screen waits
  // for it before it takes the old one's place.
  box.ready = load();
  return box;
}
