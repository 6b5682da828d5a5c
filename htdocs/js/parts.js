// The action, view and module parts: a button that calls a route or opens an address, a data
// route shown read-only, and a plugin's own page code.
import { describe, getJson, send } from './api.js';
import { el, clear, ask, notify, safeHref, link, isOwn } from './dom.js';
import { collect, member, renderFields, typedId } from './form.js';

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
    // The page's record goes along under `idKey` when the action names one.
    const values = part.idKey && ctx.id !== undefined && ctx.id !== null ? { [part.idKey]: typedId(ctx.id) } : {};
    Object.assign(values, collect(drawn, part.texts));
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

// A plugin's own page code, for pages the other kinds cannot draw: the module at `module` (a path
// on this server) draws the part with its export `export` (default "render"), called as the
// other kinds are, (part, into, ctx); it may answer a promise that settles once it is drawn.
export function renderModule(part, into, ctx) {
  const box = el('div', { class: 'module' });
  into.append(box);
  const name = part.export || 'render';
  const shown = isOwn(part.module)
    ? import(new URL(part.module, location.href).href).then((code) => {
      if (typeof code[name] !== 'function') throw new Error(`${part.module} has no ${name}`);
      return code[name](part, box, ctx);
    })
    : Promise.reject(new Error('page code from elsewhere'));
  shown
    .catch(() => {
      box.append(el('p', { class: 'help', text: 'The code of this page could not be loaded.' }));
      notify(`The page code ${part.module} could not be loaded`, true);
    })
    .finally(() => { box.dataset.loaded = 'true'; });
  return box;
}
