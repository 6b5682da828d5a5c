// The one form renderer: fields of every kind, read from a data route and posted to a config
// route. Actions and views draw their fields with it too.
import { describe, getJson, send, withParams } from './api.js';
import { el, clear, uid, safeHref, isOwn, link, notify } from './dom.js';

const hasOwn = (object, key) => object !== null && typeof object === 'object' && Object.prototype.hasOwnProperty.call(object, key);

// The data's member for a key: the member of that very name, else the path through the key's
// brackets ("a[b][0][c]" reads a.b[0].c).
export function member(data, key) {
  if (hasOwn(data, key)) return data[key];
  const match = /^([^[\]]+)((?:\[[^[\]]*\])+)$/.exec(String(key));
  if (!match || !hasOwn(data, match[1])) return undefined;
  let value = data[match[1]];
  for (const step of match[2].matchAll(/\[([^[\]]*)\]/g)) {
    if (!hasOwn(value, step[1])) return undefined;
    value = value[step[1]];
  }
  return value;
}

// A switch's reading of a value: true, a non-zero number, "true" or "on" (some routes answer texts).
export function isOn(value) {
  if (value === true) return true;
  if (typeof value === 'number') return value !== 0;
  if (typeof value === 'string') {
    const text = value.trim().toLowerCase();
    if (text === 'true' || text === 'on') return true;
    return text !== '' && !Number.isNaN(Number(text)) && Number(text) !== 0;
  }
  return false;
}

const asText = (value) => (value === undefined || value === null ? '' : typeof value === 'object' ? JSON.stringify(value) : String(value));

// The options a select offers: a list of {text, value}, a list of texts, or an object of
// value -> text.
export function optionList(answer) {
  if (Array.isArray(answer)) {
    return answer.map((o) => (o !== null && typeof o === 'object' ? { text: asText(o.text), value: o.value } : { text: asText(o), value: o }));
  }
  if (answer && typeof answer === 'object') return Object.entries(answer).map(([value, text]) => ({ text: asText(text), value }));
  return [];
}

// A field's row: label, control, help line.
function row(field, control, id, extraClass) {
  const label = id ? el('label', { for: id, text: field.label || field.key }) : el('span', { class: 'label', text: field.label || field.key });
  const help = field.help ? el('small', { class: 'help', text: field.help }) : null;
  return el('div', { class: `field ${extraClass || ''}`.trim() }, label, control, help);
}

// One drawn field: {node, key, set(data), get() -> value or undefined (not posted)}.
function makeField(field, ctx) {
  const kind = field.kind || 'text';
  const id = uid('f');
  const key = field.key;
  const common = { key, kind, post: true };
  switch (kind) {
    case 'text':
    case 'suggest': {
      const input = el('input', { id, type: 'text', name: key, maxlength: field.maxlength, placeholder: field.placeholder, autocomplete: 'off' });
      if (kind === 'suggest') attachSuggestions(input, field.route);
      return { ...common, node: row(field, input, id), set: (d) => { input.value = asText(member(d, key)); }, get: () => input.value };
    }
    case 'textarea': {
      const input = el('textarea', { id, name: key, rows: field.rows || 4, maxlength: field.maxlength });
      return { ...common, node: row(field, input, id), set: (d) => { input.value = asText(member(d, key)); }, get: () => input.value };
    }
    case 'secret': {
      const input = el('input', { id, type: 'password', name: key, maxlength: field.maxlength, autocomplete: 'new-password', placeholder: 'unchanged' });
      const state = el('small', { class: 'secret-state' });
      return {
        ...common,
        node: row(field, el('div', { class: 'secret' }, input, state), id),
        set: (d) => { input.value = ''; state.textContent = isOn(member(d, `${key}_set`)) ? 'set' : 'not set'; },
        get: () => input.value,
      };
    }
    case 'number': {
      const input = el('input', { id, type: 'number', name: key, min: field.min, max: field.max, step: field.step || 'any', inputmode: 'numeric' });
      return {
        ...common,
        node: row(field, input, id),
        set: (d) => { const v = member(d, key); input.value = v === undefined || v === null ? '' : String(v); },
        get: () => (input.value.trim() === '' ? undefined : Number(input.value)),
      };
    }
    case 'switch': {
      const input = el('input', { id, type: 'checkbox', name: key, role: 'switch' });
      return { ...common, node: row(field, input, id, 'switch'), set: (d) => { input.checked = isOn(member(d, key)); }, get: () => input.checked };
    }
    case 'select': {
      const select = el('select', { id, name: key });
      let options = [];
      let pending;
      const fill = (list) => {
        options = list;
        clear(select);
        list.forEach((o, i) => select.append(el('option', { value: String(i), text: o.text })));
      };
      if (Array.isArray(field.options)) fill(optionList(field.options));
      const loaded = typeof field.options === 'string'
        ? getJson(field.options).then((a) => fill(optionList(a))).catch(() => notify(`The choices of "${field.label || key}" could not be read`, true))
        : Promise.resolve();
      const choose = (value) => {
        const index = options.findIndex((o) => asText(o.value) === asText(value));
        if (index < 0 && value !== undefined && value !== null && value !== '') {
          options.push({ text: asText(value), value });
          select.append(el('option', { value: String(options.length - 1), text: asText(value) }));
          select.value = String(options.length - 1);
        } else {
          select.value = index < 0 ? '' : String(index);
        }
      };
      return {
        ...common,
        node: row(field, select, id),
        ready: loaded,
        set: (d) => { pending = member(d, key); loaded.then(() => choose(pending)); },
        get: () => (select.value === '' ? undefined : options[Number(select.value)].value),
      };
    }
    case 'colour': {
      const input = el('input', { id, type: 'color', name: key });
      return {
        ...common,
        node: row(field, input, id),
        set: (d) => { const v = asText(member(d, key)); input.value = /^#[0-9a-fA-F]{6}$/.test(v) ? v.toLowerCase() : '#000000'; },
        get: () => input.value,
      };
    }
    case 'upload':
      return makeUpload(field, ctx, id);
    case 'readonly': {
      const out = el('output', { id, class: 'value' });
      const node = row(field, out, null);
      return {
        ...common,
        post: Boolean(field.post),
        node,
        set: (d) => {
          const v = member(d, key);
          out.textContent = asText(v);
          out.dataset.raw = JSON.stringify(v === undefined ? null : v);
          node.hidden = out.textContent === '';
        },
        get: () => JSON.parse(out.dataset.raw || 'null'),
      };
    }
    case 'image': {
      // Its room is kept from the start (the definition's size): an image that comes after the
      // form was drawn must not move the fields and buttons under the streamer's pointer.
      const img = el('img', { alt: field.label || key, hidden: true, width: field.width, height: field.height });
      return {
        ...common,
        post: false,
        node: row(field, img, null, 'image'),
        set: (d) => {
          const v = asText(member(d, key));
          // Only this server's own images: the page loads nothing from elsewhere by itself.
          if (v && isOwn(v)) { img.src = v; img.hidden = false; } else { img.removeAttribute('src'); img.hidden = true; }
        },
        get: () => undefined,
      };
    }
    case 'link': {
      const holder = el('span', { class: 'value' });
      const node = row(field, holder, null, 'link');
      return {
        ...common,
        post: false,
        node,
        set: (d) => {
          clear(holder);
          const v = member(d, key);
          const text = field.text || field.label || key;
          node.hidden = false;
          if (v === undefined || v === null || v === '') {
            node.hidden = true;
          } else if (field.page) {
            if (asText(v) === '-1' || asText(v) === '4294967295') {
              node.hidden = true;
            } else {
              holder.append(el('a', { href: ctx.pageHref(field.page, v), text }));
            }
          } else if (asText(v) === '#' || safeHref(asText(v)) === null) {
            holder.append(el('span', { class: 'disabled', 'aria-disabled': 'true', text: `${text} (not ready)` }));
          } else {
            holder.append(link(safeHref(asText(v)), text));
          }
        },
        get: () => undefined,
      };
    }
    default: {
      const out = el('output', { class: 'value', text: `(unknown field kind "${kind}")` });
      return { ...common, post: false, node: row(field, out, null), set: () => {}, get: () => undefined };
    }
  }
}

// Suggestions for a text box from a route that takes "query" and answers texts.
export function attachSuggestions(input, route) {
  if (!route) return;
  const list = el('datalist', { id: uid('s') });
  input.setAttribute('list', list.id);
  input.after(list);
  let timer = 0;
  let asked = '';
  input.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(async () => {
      const query = input.value;
      if (query === asked) return;
      asked = query;
      try {
        const answer = await getJson(route, { query });
        if (!list.isConnected) input.after(list);
        clear(list);
        for (const o of optionList(answer).slice(0, 100)) list.append(el('option', { value: asText(o.value) }));
      } catch (e) {
        // Suggestions are a help only: typing goes on without them.
      }
    }, 200);
  });
}

// The upload kind: the media id, a file picker that uploads at once, and a remove button.
function makeUpload(field, ctx, id) {
  const key = field.key;
  const current = el('output', { class: 'value' });
  const input = el('input', { id, type: 'file', accept: field.accept });
  const remove = el('button', { type: 'button', text: 'Remove' });
  let value = '';
  let name = '';  // the file's name: what the streamer picked it by
  let asked = 0;
  const show = () => {
    const none = value === '' || value === null || Number(value) === 0;
    current.textContent = none ? 'none' : name || 'a file of the library';
    remove.disabled = none;
  };
  // The library names a stored id's file.
  const lookUp = async () => {
    const mine = ++asked;
    name = '';
    show();
    if (value === '' || value === null || Number(value) === 0) return;
    try {
      const media = await getJson('/plugin/qxmedia/data/media', { id: value });
      if (mine === asked && media && Number(media.id) !== -1) { name = asText(media.name); show(); }
    } catch (e) {
      // The page still works without the name.
    }
  };
  input.addEventListener('change', async () => {
    const file = input.files && input.files[0];
    if (!file) return;
    const form = new FormData();
    if (ctx.id !== undefined && ctx.id !== null) form.append('id', String(ctx.id));
    form.append(field.uploadName || key, file, file.name);
    try {
      const answer = await send(field.route, { method: 'POST', form });
      const said = describe(answer);
      const entry = answer.kind === 'json' && answer.value && Array.isArray(answer.value.files) ? answer.value.files[0] : null;
      if (answer.status >= 400 || !entry || entry.error) {
        notify(entry && entry.error ? `Upload failed: ${entry.error}` : said.text, true);
        return;
      }
      const match = /[?&]id=(\d+)/.exec(asText(entry.deleteUrl));
      if (match) {
        value = Number(match[1]);
      } else if (ctx.reload) {
        const data = await ctx.reload();
        value = member(data, key) ?? '';
      }
      ++asked;
      name = asText(entry.name);
      show();
      notify(`Uploaded ${asText(entry.name)}`);
      if (ctx.changes) ctx.changes.dispatchEvent(new Event('changed'));
    } catch (e) {
      notify('The upload failed', true);
    } finally {
      input.value = '';
    }
  });
  remove.addEventListener('click', async () => {
    if (value === '' || value === null) return;
    try {
      const answer = await send(withParams(field.route, { id: value }), { method: 'DELETE' });
      const said = describe(answer);
      if (answer.status >= 400) { notify(said.text, true); return; }
      value = '';
      show();
      notify('Removed');
      if (ctx.changes) ctx.changes.dispatchEvent(new Event('changed'));
    } catch (e) {
      notify('Removing the file failed', true);
    }
  });
  return {
    key,
    post: true,
    node: row(field, el('div', { class: 'upload' }, current, input, remove), id),
    set: (d) => { const v = member(d, key); value = v === undefined || v === null ? '' : v; lookUp(); },
    get: () => (value === '' ? undefined : value),
  };
}

// Draws the fields into `into`; the list of drawn fields, sections flattened.
export function renderFields(fields, into, ctx) {
  const drawn = [];
  for (const field of fields || []) {
    if (field.kind === 'section') {
      const set = el('fieldset', { class: 'section' }, el('legend', { text: field.title || '' }));
      into.append(set);
      drawn.push(...renderFields(field.fields, set, ctx));
      continue;
    }
    const f = makeField(field, ctx);
    f.onlyWith = field.onlyWith;
    f.startsAs = field.new;
    into.append(f.node);
    drawn.push(f);
  }
  return drawn;
}

// The body a list of fields posts: one flat object, typed or all texts.
export function collect(drawn, texts) {
  const body = {};
  for (const f of drawn) {
    if (!f.post || f.absent) continue;
    const value = f.get();
    // A form of texts says an emptied number as "" (its route clears it); a typed form leaves it out.
    if (value === undefined && texts && f.kind === 'number') { body[f.key] = ''; continue; }
    if (value === undefined) continue;
    body[f.key] = texts ? asText(value) : value;
  }
  return body;
}

// A page id as posted: a number when it is one.
export function typedId(id) {
  return /^-?\d+$/.test(String(id)) ? Number(id) : String(id);
}

// A refusal's message beside the field it names (it begins with the field's name); earlier
// messages are taken away.
function showRefusal(form, drawn, message) {
  form.querySelectorAll('.field-error').forEach((n) => n.remove());
  if (!message) return;
  const field = drawn.find((f) => f.key && message.startsWith(`${f.key} `));
  const note = el('small', { class: 'field-error', role: 'alert', text: message });
  if (field && field.node) field.node.append(note);
  else form.prepend(note);
}

// The form part. `ctx` carries the page's id and the app's actions (then, movePort, pageHref).
export function renderForm(part, into, ctx) {
  const form = el('form', { class: 'form', novalidate: true });
  const fieldsBox = el('div', { class: 'fields' });
  const submit = el('button', { type: 'submit', class: 'primary', text: part.submit || 'Save' });
  form.append(fieldsBox, el('div', { class: 'buttons' }, submit));
  into.append(form);
  const hasId = ctx.id !== undefined && ctx.id !== null;
  const read = async () => {
    if (!part.data) return {};
    const data = await getJson(part.data, hasId ? { id: ctx.id } : undefined);
    return data && typeof data === 'object' ? data : {};
  };
  const fieldCtx = { ...ctx, reload: async () => { const d = await read(); show(d); return d; } };
  const drawn = renderFields(part.fields, fieldsBox, fieldCtx);
  const show = (data) => drawn.forEach((f) => {
    f.set(data);
    // A field that goes with another member is shown (and posted) only while the data has it.
    if (f.onlyWith) {
      f.absent = member(data, f.onlyWith) === undefined;
      f.node.hidden = f.absent;
    }
  });
  // A new record (no id, or the grid's "Add": -1) starts with the values its fields give for one.
  const isNew = !hasId || String(ctx.id) === '-1';
  const starting = (data) => {
    if (!isNew) return data;
    const start = { ...data };
    for (const f of drawn) if (f.startsAs !== undefined) start[f.key] = f.startsAs;
    return start;
  };
  const load = async () => {
    try {
      show(starting(await read()));
    } catch (e) {
      if (ctx.failed) ctx.failed(e);
      show({});
    }
    form.dataset.loaded = 'true';
  };
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!part.config) return;
    const idKey = part.idKey === undefined ? 'id' : part.idKey;
    let body = {};
    if (hasId && idKey !== null && !drawn.some((f) => f.key === idKey && f.post)) body[idKey] = part.texts ? String(ctx.id) : typedId(ctx.id);
    body = { ...body, ...collect(drawn, part.texts) };
    const method = (part.method || 'POST').toUpperCase();
    submit.disabled = true;
    form.dataset.saved = '';
    try {
      const answer = await send(part.config, method === 'GET' ? { method, params: body } : { method, body });
      const said = describe(answer, part.answers);
      notify(said.text, said.error);
      showRefusal(form, drawn, said.error ? said.message : undefined);
      // A refused save keeps the form as typed.
      if (said.error) return;
      if (part.moves && answer.kind === 'html' && body[part.moves] !== undefined) {
        ctx.movePort(body[part.moves]);
        return;
      }
      if (part.then && part.then.length) await ctx.then(part.then);
      if (form.isConnected) await load();
      // Saved, and what the program kept is shown again.
      form.dataset.saved = 'true';
    } catch (e) {
      notify('The program did not answer', true);
    } finally {
      submit.disabled = false;
    }
  });
  load();
  return form;
}
