// The viewer statistics chart: one statistic of one service over a time range, summed in
// buckets by the program, drawn as an SVG line.
import { getJson } from './api.js';
import { el, uid, notify } from './dom.js';
import { optionList } from './form.js';

const kSvg = 'http://www.w3.org/2000/svg';
const kWidth = 800;
const kHeight = 300;
const kPad = { left: 56, right: 16, top: 16, bottom: 36 };
const kDay = 86400;

function svg(tag, attributes, text) {
  const node = document.createElementNS(kSvg, tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

const dateText = (seconds) => new Date(seconds * 1000).toISOString().slice(0, 10);
const secondsOf = (date) => Math.floor(new Date(`${date}T00:00:00Z`).getTime() / 1000);

function labelled(label, control) {
  const id = uid('c');
  control.id = id;
  return el('div', { class: 'field' }, el('label', { for: id, text: label }), control);
}

// Draws the items ({x, y}) into a new SVG element.
function draw(items, caption) {
  const chart = svg('svg', { viewBox: `0 0 ${kWidth} ${kHeight}`, role: 'img', class: 'chart-svg', 'aria-label': caption });
  chart.append(svg('title', {}, caption));
  const xs = items.map((i) => Number(i.x) || 0);
  const ys = items.map((i) => Number(i.y) || 0);
  const minX = Math.min(...xs);
  const maxX = Math.max(...xs);
  const maxY = Math.max(1, ...ys);
  const w = kWidth - kPad.left - kPad.right;
  const h = kHeight - kPad.top - kPad.bottom;
  const px = (x) => kPad.left + (maxX > minX ? ((x - minX) / (maxX - minX)) * w : w / 2);
  const py = (y) => kPad.top + h - (y / maxY) * h;
  chart.append(svg('line', { x1: kPad.left, y1: kPad.top + h, x2: kPad.left + w, y2: kPad.top + h, class: 'axis' }));
  chart.append(svg('line', { x1: kPad.left, y1: kPad.top, x2: kPad.left, y2: kPad.top + h, class: 'axis' }));
  chart.append(svg('text', { x: kPad.left - 6, y: kPad.top + 4, 'text-anchor': 'end', class: 'tick' }, String(maxY)));
  chart.append(svg('text', { x: kPad.left - 6, y: kPad.top + h, 'text-anchor': 'end', class: 'tick' }, '0'));
  if (items.length) {
    chart.append(svg('text', { x: kPad.left, y: kHeight - 10, class: 'tick' }, dateText(minX)));
    chart.append(svg('text', { x: kPad.left + w, y: kHeight - 10, 'text-anchor': 'end', class: 'tick' }, dateText(maxX)));
    chart.append(svg('polyline', { class: 'line', points: items.map((i, n) => `${px(xs[n])},${py(ys[n])}`).join(' ') }));
    items.forEach((i, n) => {
      const dot = svg('circle', { cx: px(xs[n]), cy: py(ys[n]), r: 3, class: 'dot' });
      dot.append(svg('title', {}, `${dateText(xs[n])}: ${ys[n]}`));
      chart.append(dot);
    });
  }
  return chart;
}

export function renderChart(part, into, ctx) {
  const now = Math.floor(Date.now() / 1000);
  const type = el('select', {});
  const service = el('select', {});
  for (const o of optionList(part.services || [])) service.append(el('option', { value: String(o.value), text: o.text }));
  const from = el('input', { type: 'date', value: dateText(now - 7 * kDay) });
  const to = el('input', { type: 'date', value: dateText(now) });
  const steps = el('input', { type: 'number', min: 1, max: 1000, value: 28, inputmode: 'numeric' });
  const form = el('form', { class: 'chart-controls' },
    labelled('Statistic', type), labelled('Service', service), labelled('From', from), labelled('To', to),
    labelled('Points', steps), el('div', { class: 'buttons' }, el('button', { type: 'submit', class: 'primary', text: 'Draw' })));
  const figure = el('figure', { class: 'chart' });
  const summary = el('p', { class: 'summary', 'aria-live': 'polite' });
  into.append(form, figure, summary);

  const show = async () => {
    const rangemin = secondsOf(from.value);
    const rangemax = secondsOf(to.value) + kDay;
    if (!Number.isFinite(rangemin) || !Number.isFinite(rangemax) || rangemin >= rangemax) {
      notify('Choose a start day before the end day', true);
      return;
    }
    const params = { type: type.value, service: service.value, rangemin, rangemax, rangesteps: Math.min(1000, Math.max(1, Number(steps.value) || 1)) };
    try {
      const answer = await getJson(part.data, params);
      const items = Array.isArray(answer.items) ? answer.items : [];
      const caption = `${type.selectedOptions[0] ? type.selectedOptions[0].textContent : ''} of ${service.selectedOptions[0] ? service.selectedOptions[0].textContent : ''}`;
      figure.replaceChildren(draw(items, caption));
      const sum = items.reduce((total, i) => total + (Number(i.y) || 0), 0);
      summary.textContent = `${items.length} points, ${sum} in all.`;
      figure.dataset.points = String(items.length);
    } catch (e) {
      ctx.failed(e);
    }
  };
  form.addEventListener('submit', (e) => { e.preventDefault(); show(); });
  getJson(part.types)
    .then((answer) => {
      for (const o of optionList(answer)) type.append(el('option', { value: String(o.value), text: o.text }));
      show();
    })
    .catch((e) => ctx.failed(e));
}
