// The quote list: the program answers every quote at once (a plain list), so this page pages,
// sorts and searches it here and hands the shared grid one page at a time.
import { getJson } from '/js/api.js';
import { renderGrid } from '/js/grid.js';

const kRoutes = '/plugin/qxquote';
const kColumns = [
  { name: 'isenabled', label: 'On', sortable: true },
  { name: 'id', label: 'Id', sortable: true },
  { name: 'quote', label: 'Quote', sortable: true },
  { name: 'addedbyviewername', label: 'Added by', sortable: true },
  { name: 'addedts', label: 'Added (UTC)', sortable: true },
];

// Grid cells are read as HTML: quotes are viewers' text.
function escape(text) {
  return String(text ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function cell(quote, name) {
  if (name === 'isenabled') return quote.isenabled ? '&#x2714;' : '&#x2718;';
  return name === 'id' ? quote.id : escape(quote[name]);
}

// One grid answer ({page, total, records, rows}) from the whole list.
function pageOf(quotes, params) {
  let list = quotes;
  if (params.filters) {
    for (const rule of params.filters.rules) {
      const wanted = String(rule.data).toLowerCase();
      list = list.filter((q) => String(q[rule.field] ?? '').toLowerCase().includes(wanted));
    }
  }
  if (params.sidx) {
    const sign = params.sord === 'desc' ? -1 : 1;
    const key = (q) => q[params.sidx];
    list = [...list].sort((a, b) => {
      const x = key(a), y = key(b);
      const order = typeof x === 'number' && typeof y === 'number' ? x - y : String(x).localeCompare(String(y));
      return sign * (order || a.id - b.id);
    });
  }
  const total = Math.ceil(list.length / params.rows);
  const page = Math.min(Math.max(1, params.page), Math.max(1, total));
  const rows = list.slice((page - 1) * params.rows, page * params.rows)
    .map((q) => ({ id: q.id, cell: kColumns.map((c) => cell(q, c.name)) }));
  return { page, total, records: list.length, rows };
}

export function renderQuotes(part, into, ctx) {
  return renderGrid({
    source: async (params) => {
      const quotes = await getJson(`${kRoutes}/data/quotes`);
      return pageOf(Array.isArray(quotes) ? quotes : [], params);
    },
    rows: 20,
    sort: 'id',
    order: 'asc',
    columns: kColumns,
    search: [{ field: 'quote', label: 'Quote contains', op: 'cn' }],
    open: 'quote',
    add: 'quote',
    delete: { route: `${kRoutes}/delete/quote`, method: 'POST', confirm: 'Delete this quote?' },
  }, into, ctx);
}
