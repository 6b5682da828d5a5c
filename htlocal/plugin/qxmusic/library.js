// The music library's pages that the built-in kinds cannot draw: a playlist with its songs in
// order (titles completed from the library), and adding chosen songs to a playlist.
import { describe, getJson, send } from '/js/api.js';
import { el, clear, uid, notify } from '/js/dom.js';
import { attachSuggestions, collect, optionList, renderFields, typedId } from '/js/form.js';
import { renderCell } from '/js/grid.js';

const kRoutes = '/plugin/qxmusic';
// The playlist choice that makes a new playlist.
const kNewPlaylist = 999999;

// The text of a cell or option as the routes build it (escaped, with character references).
const plain = (html) => renderCell(html).textContent;

// Posts `body` to `route` and shows the answer; true when the program did it.
async function post(route, body) {
  try {
    const said = describe(await send(route, { method: 'POST', body }));
    notify(said.text, said.error);
    return !said.error && /^successful/i.test(said.text.split(': ').pop());
  } catch (e) {
    notify('The program did not answer', true);
    return false;
  }
}

// A playlist: its name, whether it plays, and its songs by title in play order.
export async function renderPlaylist(part, into, ctx) {
  const id = ctx.id === undefined || ctx.id === null ? -1 : typedId(ctx.id);
  let data = {};
  if (id !== -1) {
    try {
      data = (await getJson(`${kRoutes}/data/playlist`, { id })) || {};
    } catch (e) {
      if (ctx.failed) ctx.failed(e);
    }
  }
  const form = el('form', { class: 'form playlist', novalidate: true });
  const fieldsBox = el('div', { class: 'fields' });
  const drawn = renderFields([
    { key: 'name', label: 'Name', kind: 'text', maxlength: 64 },
    { key: 'isenabled', label: 'Plays in the rotation', kind: 'switch' },
  ], fieldsBox, ctx);
  drawn.forEach((f) => f.set(data));

  const list = el('ol', { class: 'songs' });
  const addSong = (title) => {
    const inputId = uid('song');
    const input = el('input', { id: inputId, type: 'text', name: 'song', value: title, autocomplete: 'off', maxlength: 255 });
    const item = el('li', { class: 'song' },
      el('label', { for: inputId, class: 'visually-hidden', text: 'Song title' }), input,
      el('button', { type: 'button', class: 'up', text: 'Up', 'aria-label': 'Move up',
                     onclick: () => { if (item.previousElementSibling) item.previousElementSibling.before(item); } }),
      el('button', { type: 'button', class: 'remove', text: 'Remove', 'aria-label': 'Remove this song',
                     onclick: () => item.remove() }));
    list.append(item);
    attachSuggestions(input, `${kRoutes}/typeahead/songs`);
    return input;
  };
  for (const song of Array.isArray(data.songs) ? data.songs : []) addSong(song && typeof song === 'object' ? String(song._key ?? '') : String(song));

  const songsBox = el('fieldset', { class: 'section' }, el('legend', { text: 'Songs, in play order' }), list,
    el('p', { class: 'help', text: 'Type a title: the song with that title is added, else the first whose title contains it.' }),
    el('div', { class: 'buttons' }, el('button', { type: 'button', class: 'add', text: 'Add a song', onclick: () => addSong('').focus() })));
  const save = el('button', { type: 'submit', class: 'primary', text: 'Save' });
  form.append(fieldsBox, songsBox, el('div', { class: 'buttons' }, save));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const songs = [...list.querySelectorAll('input[name="song"]')].map((i) => i.value.trim()).filter((t) => t !== '');
    save.disabled = true;
    form.dataset.saved = '';
    const kept = await post(`${kRoutes}/config/playlist`, { id, ...collect(drawn), songs });
    save.disabled = false;
    if (kept) {
      form.dataset.saved = 'true';
      await ctx.then(['back']);
    }
  });
  into.append(form);
  form.dataset.loaded = 'true';
}

// Songs chosen from the library (searched by title) go to a playlist, or to a new one.
export async function renderAddToPlaylist(part, into, ctx) {
  const form = el('form', { class: 'form addtoplaylist', novalidate: true });
  const choiceId = uid('f');
  const choice = el('select', { id: choiceId, name: 'playlist' });
  try {
    for (const o of optionList(await getJson(`${kRoutes}/options/playlists`))) {
      choice.append(el('option', { value: String(o.value), text: plain(o.text) }));
    }
  } catch (e) {
    if (ctx.failed) ctx.failed(e);
  }
  const searchId = uid('f');
  const search = el('input', { id: searchId, type: 'search', name: 'title', autocomplete: 'off' });
  attachSuggestions(search, `${kRoutes}/typeahead/songs`);
  const found = el('ul', { class: 'found' });
  const chosen = el('ol', { class: 'chosen' });
  const chosenIds = [];

  // The chosen songs by title, in the order chosen, as the program names them.
  const showChosen = async () => {
    clear(chosen);
    if (!chosenIds.length) return;
    try {
      const answer = await getJson(`${kRoutes}/data/addtoplaylist`, { ids: chosenIds.join(',') });
      for (const title of Array.isArray(answer.titles) ? answer.titles : []) chosen.append(el('li', { text: String(title) }));
    } catch (e) {
      if (ctx.failed) ctx.failed(e);
    }
  };
  const find = async () => {
    const text = search.value.trim();
    const params = { page: 1, rows: 50, sidx: 'title', sord: 'asc', _search: text !== '' };
    if (text !== '') params.filters = { groupOp: 'AND', rules: [{ field: 'title', op: 'cn', data: text }] };
    clear(found);
    try {
      const answer = await getJson(`${kRoutes}/data/songs`, params);
      for (const r of Array.isArray(answer.rows) ? answer.rows : []) {
        const boxId = uid('pick');
        const cells = Array.isArray(r.cell) ? r.cell : [];
        const pick = el('input', { id: boxId, type: 'checkbox', value: String(r.id), checked: chosenIds.includes(String(r.id)) });
        pick.addEventListener('change', () => {
          const at = chosenIds.indexOf(pick.value);
          if (pick.checked && at < 0) chosenIds.push(pick.value);
          if (!pick.checked && at >= 0) chosenIds.splice(at, 1);
          showChosen();
        });
        const artist = plain(cells[1]);
        found.append(el('li', { 'data-id': String(r.id) }, pick,
          el('label', { for: boxId, text: artist ? `${plain(cells[0])} (${artist})` : plain(cells[0]) })));
      }
      if (!found.children.length) found.append(el('li', { class: 'empty', text: 'No song found.' }));
    } catch (e) {
      if (ctx.failed) ctx.failed(e);
    }
  };
  const add = el('button', { type: 'submit', class: 'primary', text: 'Add to the playlist' });
  form.append(
    el('div', { class: 'fields' },
      el('div', { class: 'field' }, el('label', { for: choiceId, text: 'Playlist' }), choice,
        el('small', { class: 'help', text: '"+ Create New Playlist" makes a playlist named after the time of the import.' })),
      el('div', { class: 'field' }, el('label', { for: searchId, text: 'Titles containing' }), search,
        el('button', { type: 'button', class: 'search', text: 'Search', onclick: find }))),
    el('fieldset', { class: 'section' }, el('legend', { text: 'Songs found' }), found),
    el('fieldset', { class: 'section' }, el('legend', { text: 'Chosen songs' }), chosen),
    el('div', { class: 'buttons' }, add));
  search.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      find();
    }
  });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const playlist = Number(choice.value);
    if (!chosenIds.length || !(playlist > 0)) {
      notify('Choose a playlist and at least one song', true);
      return;
    }
    add.disabled = true;
    form.dataset.saved = '';
    const kept = await post(`${kRoutes}/config/addtoplaylist`, { playlist, songs: chosenIds.join(',') });
    add.disabled = false;
    if (kept) {
      form.dataset.saved = 'true';
      chosenIds.length = 0;
      found.querySelectorAll('input[type="checkbox"]').forEach((b) => { b.checked = false; });
      showChosen();
      // A new playlist is one of the choices from now on.
      if (playlist === kNewPlaylist) {
        try {
          const options = optionList(await getJson(`${kRoutes}/options/playlists`));
          clear(choice).append(...options.map((o) => el('option', { value: String(o.value), text: plain(o.text) })));
        } catch (e) {
          if (ctx.failed) ctx.failed(e);
        }
      }
    }
  });
  into.append(form);
  await find();
  form.dataset.loaded = 'true';
}
