// The open polls page: each poll that takes answers now, with its question, its choices and the
// answers counted so far (a text poll: its newest answers), or a line saying there is none.
import { getJson } from '/js/api.js';
import { el, clear } from '/js/dom.js';

// The time the program keeps for "no time set".
const kUnsetTime = '2006-11-16 00:00:00';
// A text poll shows this many of its newest answers.
const kTextAnswers = 20;

// Text answers are kept with & < > " ' written as entities: decoded once, shown as text.
const kEntities = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&apos;': "'" };
const decode = (text) => String(text ?? '').replace(/&(amp|lt|gt|quot|apos);/g, (m) => kEntities[m]);

const text = (value) => (value === undefined || value === null ? '' : String(value));
const count = (n, one, many) => (Number(n) === 1 ? `1 ${one}` : `${Number(n) || 0} ${many}`);

function timeWindow(poll) {
  const parts = [];
  if (poll.startts && poll.startts !== kUnsetTime) parts.push(`opened ${poll.startts}`);
  if (poll.endts && poll.endts !== kUnsetTime) parts.push(`closes ${poll.endts}`);
  return parts.length ? `${parts.join(', ')} (UTC)` : 'open until it is switched off';
}

function drawPoll(poll) {
  const results = poll.results && typeof poll.results === 'object' ? poll.results : {};
  const answers = Array.isArray(results.answers) ? results.answers : [];
  const name = text(poll.name);
  const box = el('section', { class: 'poll', 'data-id': text(poll.id) },
    el('h2', { text: `#${text(poll.id)}${name ? ` (${name})` : ''}: ${text(poll.question)}` }),
    el('p', { class: 'help', text: timeWindow(poll) }));
  if (results.type === 'choice') {
    const rows = answers
      .filter((a) => a && typeof a === 'object')
      .sort((a, b) => Number(a.choice) - Number(b.choice));
    box.append(el('table', { class: 'choices' },
      el('thead', {}, el('tr', {}, el('th', { text: 'Choice' }), el('th', { text: 'Answer' }), el('th', { text: 'Votes' }))),
      el('tbody', {}, rows.map((a) => el('tr', {},
        el('td', { text: text(a.choice) }), el('td', { text: text(a.answer) }), el('td', { class: 'votes', text: text(a.votes) }))))));
  } else if (results.type === 'text') {
    if (answers.length) {
      box.append(el('ul', { class: 'texts' },
        answers.slice(0, kTextAnswers).map((a) => el('li', { text: decode(a && a.answer) }))));
    }
  }
  box.append(el('p', { class: 'total', text: count(results.totalanswers, 'answer', 'answers') }));
  return box;
}

export async function renderActive(part, into, ctx) {
  const box = el('div', { class: 'active-polls' });
  into.append(box);
  try {
    const polls = await getJson('/plugin/qxpoll/data/active');
    const list = Array.isArray(polls) ? polls.filter((p) => p && typeof p === 'object') : [];
    clear(box).append(...(list.length ? list.map(drawPoll) : [el('p', { class: 'none', text: 'No poll is open.' })]));
  } catch (e) {
    if (ctx.failed) ctx.failed(e);
  }
}
