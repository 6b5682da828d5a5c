// The action and view parts: a button that calls a route or opens an address, and a data route
// shown read-only.
import { describe, getJson, send } from './api.js';
import { el, clear, ask, notify, safeHref, link } from './dom.js';
import { collect, member, renderFields } from './form.js';

export function renderAction(part, into, ctx) {
  const box = el('div', { class: 'action' });
  into.append(box);
  if (part.href !== undefined) {
    const holder = el('span', { class: 'value' });
    box.append(holder);
    const show = (value) => {
      const href = safeHref(value);
      clear(holder).append(href ? link(href, part.label) : el('span', { class: 'disabled', 'aria-disabled': 'true', text: `${part.label} (not available)` }));
      if (href) holder.firstChild.classList.add('button');
    };
    if (typeof part.href === 'string') show(part.href);
    else if (part.href && part.href.data) getJson(part.href.data).then((d) => show(member(d, part.href.key))).catch(() => show(null));
    return box;
  }
  const fieldsBox = el('div', { class: 'fields' });
  const drawn = renderFields(part.fields, fieldsBox, ctx);
  drawn.forEach((f) => f.set({}));
  const button = el('button', { type: 'button', class: part.danger ? 'danger' : 'primary', text: part.label });
  if (drawn.length) box.append(fieldsBox);
  box.append(el('div', { class: 'buttons' }, button));
  button.addEventListener('click', async () => {
    if (part.confirm && !(await ask(part.confirm))) return;
    const method = (part.method || 'POST').toUpperCase();
    const values = collect(drawn, part.texts);
    button.disabled = true;
    try {
      const answer = await send(part.route, method === 'GET' ? { method, params: values } : { method, body: values });
      const said = describe(answer, part.answers);
      notify(said.text, said.error);
      if (!said.error && part.then && part.then.length) await ctx.then(part.then);
    } catch (e) {
      notify('The program did not answer', true);
    } finally {
      button.disabled = false;
    }
  });
  return box;
}

// Every member of a value, nested, as text.
function showValue(value) {
  if (Array.isArray(value)) return el('ol', {}, value.map((v) => el('li', {}, showValue(v))));
  if (value !== null && typeof value === 'object') {
    const list = el('dl', { class: 'members' });
    for (const [name, v] of Object.entries(value)) list.append(el('dt', { text: name }), el('dd', {}, showValue(v)));
    return list;
  }
  return document.createTextNode(value === null || value === undefined ? '' : String(value));
}

export function renderView(part, into, ctx) {
  const box = el('div', { class: 'view' });
  into.append(box);
  const drawn = part.fields ? renderFields(part.fields, box, ctx) : null;
  const params = ctx.id !== undefined && ctx.id !== null ? { id: ctx.id } : undefined;
  getJson(part.data, params)
    .then((data) => {
      if (drawn) {
        drawn.forEach((f) => f.set(data || {}));
        if (drawn.every((f) => f.node.hidden)) box.append(el('p', { class: 'help', text: 'Nothing to show yet.' }));
      } else {
        box.append(showValue(data));
      }
      box.dataset.loaded = 'true';
    })
    .catch((e) => {
      if (ctx.failed) ctx.failed(e);
      box.dataset.loaded = 'true';
    });
  return box;
}
