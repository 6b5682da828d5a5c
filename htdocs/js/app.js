// The admin web UI: builds the navigation from the sections and the definitions the program
// serves, and draws the page the address names (#/<section>/<group>/<page>?id=<id>).
import { answers, getJson, getText, HttpError, waitForAnswer } from './api.js';
import { el, clear, notify } from './dom.js';
import { renderForm } from './form.js';
import { renderGrid } from './grid.js';
import { renderAction, renderModule, renderView } from './parts.js';
import { renderChart } from './chart.js';
import { mountDashboard } from './dashboard.js';

const kParts = { form: renderForm, grid: renderGrid, action: renderAction, view: renderView, chart: renderChart, module: renderModule };
const kThemeId = /^[a-z0-9_]{1,32}$/;

const model = { sections: [], groups: [] };
let mounted = null;
let earlyWidgets = null;

// Sections by "order" (those without one last), then by name.
function bySectionOrder(a, b) {
  const oa = typeof a.order === 'number' ? a.order : Infinity;
  const ob = typeof b.order === 'number' ? b.order : Infinity;
  if (oa !== ob) return oa < ob ? -1 : 1;
  return String(a.name || a.value).localeCompare(String(b.name || b.value));
}

function makeGroup(def, defaultSection) {
  if (!def || typeof def !== 'object' || typeof def.name !== 'string') return null;
  const content = Array.isArray(def.content) ? def.content : [];
  const pages = content.filter((c) => c && typeof c === 'object' && typeof c.id === 'string');
  return { name: def.name, title: def.title || def.name, section: def.section || defaultSection, pages };
}

// Everything is asked for at once: the sections and the plugins' definitions, then the
// definition files the sections name.
async function loadModel() {
  const [answer, plugins] = await Promise.all([getJson('/sections'), getJson('/plugin/definition')]);
  const sections = (Array.isArray(answer.sections) ? answer.sections : [])
    .filter((s) => s && typeof s.value === 'string')
    .sort(bySectionOrder);
  const groups = [];
  const files = [...new Set(sections.flatMap((s) => (Array.isArray(s.definitions) ? s.definitions : [])))];
  const read = await Promise.all(files.map((file) => getJson(file).catch((e) => {
    if (e instanceof HttpError && e.status === 401) throw e;
    notify(`The pages of ${file} could not be read`, true);
    return {};
  })));
  for (const def of read) {
    for (const g of Array.isArray(def.plugins) ? def.plugins : []) {
      const group = makeGroup(g, null);
      if (group) groups.push(group);
    }
  }
  const pluginSection = (sections.find((s) => s.plugins === true) || {}).value;
  for (const def of Array.isArray(plugins.plugins) ? plugins.plugins : []) {
    const group = makeGroup(def, pluginSection);
    if (group) groups.push(group);
  }
  for (const s of sections) s.groups = groups.filter((g) => g.section === s.value && g.pages.length);
  model.sections = sections.filter((s) => s.dashboard === true || s.groups.length);
  model.groups = groups;
}

function hrefOf(section, group, page, id) {
  const path = [section, group, page].filter((p) => p !== undefined && p !== null).map(encodeURIComponent).join('/');
  return `#/${path}${id !== undefined && id !== null ? `?id=${encodeURIComponent(id)}` : ''}`;
}

function parseAddress() {
  const text = location.hash.replace(/^#\/?/, '');
  const [path, query] = text.split('?');
  try {
    const [section, group, page] = (path || '').split('/').map((p) => decodeURIComponent(p));
    const id = new URLSearchParams(query || '').get('id');
    return { section: section || '', group, page, id };
  } catch (e) {
    return { section: '' };
  }
}

// "page" (same group) or "group/page" as an address with an id.
function pageHrefFrom(group, reference, id) {
  const ref = String(reference);
  const slash = ref.indexOf('/');
  const target = slash < 0 ? group : model.groups.find((g) => g.name === ref.slice(0, slash));
  const page = slash < 0 ? ref : ref.slice(slash + 1);
  return target ? hrefOf(target.section, target.name, page, id) : '#/';
}

async function applyTheme() {
  const link = document.getElementById('theme');
  try {
    const id = (await getText('/admin/theme')).trim();
    if (kThemeId.test(id) && id !== 'qxdefault') {
      link.href = `/themes/${id}/theme.css`;
      link.disabled = false;
    } else {
      link.disabled = true;
    }
  } catch (e) {
    // The default look stays.
  }
}

function renderNav(address) {
  const top = clear(document.getElementById('sections'));
  for (const s of model.sections) {
    top.append(el('a', { href: hrefOf(s.value), text: s.name || s.value, 'data-section': s.value,
                         'aria-current': s.value === address.section ? 'page' : null }));
  }
  const side = clear(document.getElementById('pages'));
  const section = model.sections.find((s) => s.value === address.section);
  side.hidden = !section || section.dashboard === true;
  side.classList.remove('open');
  if (side.hidden) return;
  // On a phone the list folds behind one button naming the page shown, so that the page comes
  // first; a choice folds it again (the navigation is drawn anew).
  const shown = section.groups.find((g) => g.name === address.group);
  const page = shown ? shown.pages.find((p) => p.id === address.page) : null;
  const list = el('div', { id: 'pages-list' });
  const toggle = el('button', { type: 'button', class: 'pages-toggle', 'aria-expanded': 'false', 'aria-controls': 'pages-list',
                                text: `Pages: ${shown ? shown.title : ''}${page ? ` / ${page.title || page.id}` : ''}` });
  toggle.addEventListener('click', () => {
    const open = side.classList.toggle('open');
    toggle.setAttribute('aria-expanded', String(open));
  });
  // A choice folds the list, also that of the page already shown (no new address draws it anew).
  list.addEventListener('click', (event) => {
    if (!event.target.closest('a')) return;
    side.classList.remove('open');
    toggle.setAttribute('aria-expanded', 'false');
  });
  side.append(toggle, list);
  for (const g of section.groups) {
    const items = el('ul');
    for (const p of g.pages) {
      if (p.hidden) continue;
      const current = g.name === address.group && p.id === address.page;
      items.append(el('li', {}, el('a', { href: hrefOf(section.value, g.name, p.id), text: p.title || p.id,
                                         'data-group': g.name, 'data-page': p.id, 'aria-current': current ? 'page' : null })));
    }
    if (items.childNodes.length) list.append(el('div', { class: 'group', 'data-group': g.name }, el('h2', { text: g.title }), items));
  }
}

function showLogin() {
  const main = clear(document.getElementById('main'));
  main.append(el('h1', { text: 'Log in' }),
    el('p', { text: 'The admin pages need the admin login of this Chirpadoo.' }),
    el('button', { type: 'button', class: 'primary', text: 'Log in again', onclick: () => location.reload() }));
}

function failed(error) {
  if (error instanceof HttpError && error.status === 401) {
    showLogin();
    return;
  }
  notify(error instanceof HttpError ? `${error.message}` : 'The program did not answer', true);
}

async function waitForRestart() {
  notify('Waiting for Chirpadoo to come back...');
  const end = Date.now() + 60000;
  while (Date.now() < end && (await answers(location.origin))) await new Promise((r) => setTimeout(r, 500));
  if (await waitForAnswer(location.origin, 1000, 180000)) location.reload();
  else notify('Chirpadoo did not come back', true);
}

async function movePort(port) {
  const number = Number(port);
  if (!Number.isInteger(number) || number < 1 || number > 65535) return;
  const target = `${location.protocol}//${location.hostname}:${number}`;
  notify(`The web server moves to ${target}; this page follows once it answers.`);
  if (await waitForAnswer(target, 500, 60000)) location.href = `${target}/${location.hash}`;
  else notify(`${target} does not answer`, true);
}

async function then(steps) {
  for (const step of steps) {
    if (step === 'definitions' || step === 'sections') {
      await loadModel();
      route(false);
    } else if (step === 'theme') {
      await applyTheme();
    } else if (step === 'home') {
      const first = model.sections[0];
      const target = first ? hrefOf(first.value) : '#/';
      if (location.hash !== target) location.hash = target;
    } else if (step === 'back') {
      history.back();
    } else if (step === 'wait') {
      await waitForRestart();
    } else if (step === 'stopped') {
      clear(document.getElementById('main')).append(el('h1', { text: 'Chirpadoo is off' }),
        el('p', { class: 'stopped', text: 'Chirpadoo has shut down. Start it again to use these pages.' }));
    }
  }
}

function renderPage(section, group, page, id) {
  const main = clear(document.getElementById('main'));
  main.append(el('h1', { text: page.title || page.id }));
  if (page.help) main.append(el('p', { class: 'help', text: page.help }));
  const ctx = {
    id: id === null ? undefined : id,
    section: section.value,
    group: group.name,
    pageHref: (reference, pageId) => pageHrefFrom(group, reference, pageId),
    then,
    movePort,
    failed,
    // A part that changed what the program holds (an upload, a removal) says so here, and the
    // page's other parts read their data again, so that a list shows the new file at once.
    changes: new EventTarget(),
  };
  const parts = Array.isArray(page.parts) ? page.parts : [page];
  for (const part of parts) {
    const draw = kParts[part.kind];
    const box = el('section', { class: `part part-${part.kind || 'unknown'}` });
    if (part.title && parts.length > 1) box.append(el('h2', { text: part.title }));
    main.append(box);
    if (draw) draw(part, box, ctx);
    else box.append(el('p', { text: `(unknown part kind "${part.kind}")` }));
  }
  // Tabs of several groups' "Setup" pages are told apart by their group.
  const pageTitle = page.title || page.id;
  const groupTitle = group.title || group.name;
  document.title = !groupTitle || groupTitle === pageTitle ? `${pageTitle} - Chirpadoo` : `${pageTitle} - ${groupTitle} - Chirpadoo`;
}

// Draws what the address names; `full` also redraws a page that is already shown.
function route(full = true) {
  let address = parseAddress();
  let section = model.sections.find((s) => s.value === address.section);
  if (!section) {
    section = model.sections[0];
    if (!section) {
      clear(document.getElementById('main')).append(el('p', { text: 'Nothing to show.' }));
      return;
    }
    address = { section: section.value };
    history.replaceState(null, '', hrefOf(section.value));
  }
  let group = section.groups ? section.groups.find((g) => g.name === address.group) : null;
  let page = group ? group.pages.find((p) => p.id === address.page) : null;
  if (section.dashboard !== true && !page) {
    group = section.groups[0];
    page = group.pages.find((p) => !p.hidden) || group.pages[0];
    address = { section: section.value, group: group.name, page: page.id };
    if (location.hash !== hrefOf(section.value, group.name, page.id)) history.replaceState(null, '', hrefOf(section.value, group.name, page.id));
  }
  renderNav(address);
  const key = `${address.section}/${address.group}/${address.page}?${address.id}`;
  if (!full && mounted && mounted.key === key) return;
  if (mounted && mounted.destroy) mounted.destroy();
  mounted = { key };
  // Which address the page in main was drawn for: until the hashchange reaches route(), the
  // address already names the new page while main still shows the old one.
  document.getElementById('main').dataset.shown = location.hash;
  if (section.dashboard === true) {
    document.title = `${section.name || 'Dashboard'} - Chirpadoo`;
    const main = clear(document.getElementById('main'));
    // The widget definitions asked for at the start serve the first dashboard.
    const widgets = earlyWidgets || getJson('/plugin/definition', { widgetsonly: true });
    earlyWidgets = null;
    mounted.destroy = mountDashboard(main, { failed, widgets });
  } else {
    renderPage(section, group, page, address.id);
  }
}

async function start() {
  applyTheme();
  earlyWidgets = getJson('/plugin/definition', { widgetsonly: true });
  earlyWidgets.catch(() => {});
  try {
    await loadModel();
  } catch (e) {
    if (e instanceof HttpError && e.status === 401) showLogin();
    else clear(document.getElementById('main')).append(el('p', { text: 'Chirpadoo did not answer. Is it running?' }));
    return;
  }
  route(true);
  window.addEventListener('hashchange', () => {
    route(true);
    document.getElementById('main').focus({ preventScroll: true });
  });
}

start();
