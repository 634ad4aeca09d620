// The studio page: tools and settings, the characters, one character's parts, and the routing
// between the screens (#/ and #/char/<name>/<tab>).
import {api, attempt, el, $, fileUrl, kept, thumbUrl, toast} from './api.js';
import * as jobs from './jobs.js';
import * as tools from './tools.js';
import * as voices from './voices.js';

const FOLDERS = {chars_dir: 'キャラの置き場所', work_dir: '声と動画の置き場所', sources_dir: 'Morvane の絵の置き場所（読むだけ）'};

let status = null;
let current = null;  // the character on screen: its full summary

// ---- tools, Codex limits, settings ----

async function loadStatus() {
  const before = status;
  status = await api('/api/status').catch(() => status);
  if (!status) return;
  tools.setStatus(status);
  if (before && !before.voicevox && status.voicevox) voices.engineAppeared();
  tools.showList();
  showCodexNeeds();
  voices.showNeeds();
  showQuota(status.quota);
  // VoicePeak is offered only where it is installed.
  const vp = $('engine-voicepeak');
  vp.disabled = !status.voicepeak;
  vp.textContent = status.voicepeak ? 'VoicePeak' : 'VoicePeak（入っていない）';
  if ($('settings-dialog').open) fillSettings();
}

function showQuota(q) {
  const box = $('quota');
  const meters = [];
  if (q && q.five_hour !== undefined) {
    for (const [k, name] of [['five_hour', '5時間'], ['week', '1週間']])
      meters.push(el('div', {class: 'meter'},
        el('span', {}, `Codex ${name}: ${q[k]}%（${q[k + '_reset']} に戻る）`),
        el('progress', {max: 100, value: q[k], 'aria-label': `Codex の${name}の利用`})));
    meters.push(el('span', {class: 'hint'}, `${q.checked} 時点`));
  } else {
    meters.push(el('span', {class: 'hint'}, 'Codex の利用状況はまだわからない'));
  }
  meters.push(el('button', {type: 'button', disabled: q && q.refreshing, onclick: refreshQuota},
    q && q.refreshing ? '確かめている…' : '利用状況を確かめる'));
  box.replaceChildren(...meters);
}

async function refreshQuota() {
  const q = await attempt(() => api('/api/quota?refresh=1'));
  if (q) showQuota(q);
  setTimeout(loadStatus, 5000);
}

function fillSettings() {
  const s = status.settings;
  $('folders').replaceChildren(...Object.entries(FOLDERS).map(([key, label]) => {
    const typed = el('input', {type: 'text', value: s[key], 'aria-label': `${label}（文字で入力）`});
    return el('div', {class: 'folder'},
      el('strong', {}, label), el('code', {}, s[key]),
      el('div', {class: 'row wrap'},
        el('button', {type: 'button', onclick: () => setFolder(key)}, '選ぶ…'),
        typed,
        el('button', {type: 'button', onclick: () => setFolder(key, typed.value)}, 'この場所にする'),
        el('button', {type: 'button', onclick: () => resetFolder(key)}, '既定に戻す')));
  }));
  $('dev-mode').checked = s.dev;
  $('tool-help').replaceChildren(...Object.entries(tools.TOOLS).map(([k, t]) =>
    el('li', {}, `${t.name}: `, tools.has(k) ? 'ある' : tools.help(k))));
}

async function setFolder(key, path) {
  const s = await attempt(() => api('/api/settings/choose', path ? {key, path} : {key}));
  if (s) { status.settings = s; fillSettings(); showChars(); }
}

async function resetFolder(key) {
  const s = await attempt(() => api('/api/settings/reset', {key}));
  if (s) { status.settings = s; fillSettings(); showChars(); }
}

// ---- characters ----

async function showChars() {
  const chars = await attempt(() => api('/api/chars'));
  if (!chars) return;
  $('chars-empty').hidden = chars.length > 0;
  $('chars').replaceChildren(...chars.map((c) => el('li', {},
    el('button', {type: 'button', class: 'card', onclick: () => { location.hash = `#/char/${encodeURIComponent(c.name)}/parts`; }},
      el('img', {src: thumbUrl(c.base, 240), alt: ''}),
      el('span', {class: 'name'}, c.name),
      el('span', {class: `badge ${c.status}`}, c.status),
      el('progress', {max: c.codex_total, value: c.codex_done, 'aria-label': `${c.name} の絵 ${c.codex_done} / ${c.codex_total} 枚`}),
      el('span', {class: 'hint'}, `絵 ${c.codex_done} / ${c.codex_total} 枚`)))));
}

let dropped = null;  // {name, data} of a picture dropped or chosen as a file

function openNew() {
  dropped = null;
  $('new-form').reset();
  $('new-file-name').textContent = '';
  $('new-dialog').showModal();
  $('new-name').focus();
  api('/api/sources').then((list) => {
    $('sources-box').hidden = list.length === 0;
    $('sources').replaceChildren(...list.map((s) => el('li', {},
      el('button', {type: 'button', class: 'card', onclick: () => {
        $('new-path').value = s.path;
        if (!$('new-name').value) $('new-name').value = s.name;
      }}, el('img', {src: thumbUrl(s.path, 120), alt: ''}), el('span', {}, s.name)))));
  }).catch(() => { $('sources-box').hidden = true; });
}

function takeFile(file) {
  if (!file) return;
  const reader = new FileReader();
  reader.onload = () => {
    dropped = {name: file.name, data: reader.result};
    $('new-file-name').textContent = `選んだ絵: ${file.name}`;
    if (!$('new-name').value) $('new-name').value = file.name.replace(/\.[^.]+$/, '');
  };
  reader.readAsDataURL(file);
}

async function createChar(pick) {
  const name = $('new-name').value.trim();
  if (!name) { toast('名前を入れてください'); $('new-name').focus(); return; }
  let made;
  if (dropped && !pick) made = await attempt(() => api('/api/char/upload', {name, data: dropped.data, filename: dropped.name}));
  else if (pick) made = await attempt(() => api('/api/char/new', {name, pick: true}));
  else {
    const src = $('new-path').value.trim();
    if (!src) { toast('絵を落とすか、ファイルを選ぶか、絵の場所を入れてください'); return; }
    made = await attempt(() => api('/api/char/new', {name, src}));
  }
  if (!made || made.cancelled) return;
  $('new-dialog').close();
  toast(`「${made.name}」を作りました。次は「部品を作る」です`, 'info');
  location.hash = `#/char/${encodeURIComponent(made.name)}/parts`;
}

// ---- one character ----

// What to do next with the character, where to do it.
function showNextStep(c) {
  const go = (tab, text) => el('a', {href: `#/char/${encodeURIComponent(c.name)}/${tab}`}, text);
  const hasVideo = c.voices.some((v) => v.videos.length);
  const step = c.status !== '完成' ? ['次は［部品］で「部品を作る」を押します（Codex が絵を描きます）', 'parts', '部品へ']
    : !c.voices.length ? ['部品ができました。次は台詞を書いて声を作ります', 'voices', '声へ']
      : !hasVideo ? ['声があります。次は動画を作ります', 'videos', '動画へ'] : null;
  $('next-step').hidden = !step;
  if (step) $('next-step').replaceChildren(step[0], '　', go(step[1], step[2]));
}

// The quality gate's last verdict at the top of the character: passed, or each problem, with
// the picture it was judged on.
function showGate(c) {
  const g = c.gate;
  $('gate').hidden = !g;
  if (!g) return;
  $('gate').className = `gate ${g.passed ? 'ok' : 'bad'}`;
  const picture = g.picture ? el('a', {href: fileUrl(g.picture), target: '_blank'},
    el('img', {src: thumbUrl(g.picture, 160), alt: '品質ゲートの確認の絵'})) : null;
  $('gate').replaceChildren(picture || '', el('div', {},
    el('strong', {}, g.passed ? '品質ゲート: 合格' : '品質ゲート: 不合格'), g.when ? el('span', {class: 'hint'}, `（${g.when}）`) : '',
    g.problems.length ? el('ul', {}, ...g.problems.map((p) => el('li', {}, p))) : ''));
}

// The quality gate's verdict in a build's record, when it has one.
function gateVerdict(job) {
  const line = [...job.log].reverse().find((l) => l.startsWith('品質ゲート:'));
  return line ? line.replace(/^品質ゲート:\s*/, '').replace(/[^\p{L}\p{N}\s（）：:.,・％%-]/gu, '').trim() : null;
}

async function loadChar(name) {
  const c = await attempt(() => api('/api/char?name=' + encodeURIComponent(name)));
  if (!c) { location.hash = '#/'; return null; }
  if (current?.name !== c.name) restoreBuildOptions(c.name);
  current = c;
  $('char-title').textContent = c.name;
  $('char-status').textContent = c.status;
  $('char-status').className = `badge ${c.status}`;
  $('char-base').src = thumbUrl(c.base, 480);
  $('char-base').alt = `${c.name} の元の絵`;
  showImages(c);
  showGroups(c);
  $('sheet').replaceChildren(c.sheet ? el('img', {src: fileUrl(c.sheet) + '&t=' + Date.now(), alt: `${c.name} の確認画像`}) : '');
  $('sheet-start').disabled = c.status !== '完成';
  showNextStep(c);
  showGate(c);
  showPlan();
  voices.show(c);
  return c;
}

function showImages(c) {
  const passes = [1, 2, 3].map((round) => {
    const pics = c.images.filter((i) => i.round === round);
    if (!pics.length) return null;
    return el('div', {class: 'pass'}, el('h3', {}, `${round} 回目に描く絵`),
      el('ul', {class: 'pics'}, ...pics.map((i) => el('li', {class: 'pic'},
        el('label', {},
          i.exists ? el('img', {src: thumbUrl(i.path, 160), alt: ''}) : el('span', {class: 'none'}, 'まだ'),
          el('span', {}, el('input', {type: 'checkbox', value: i.rel, disabled: !i.exists, 'aria-label': `${i.label} を描き直す`}), ' ', i.label))))));
  });
  $('images').replaceChildren(...passes.filter(Boolean));
}

function showGroups(c) {
  $('groups').replaceChildren(...(c.parts.length ? c.parts.map((g) => el('div', {class: 'group'},
    el('strong', {}, g.name),
    el('ul', {}, ...g.files.map((f) => el('li', {},
      el('a', {href: fileUrl(c.images.find((i) => i.rel === f).path), target: '_blank'},
        el('img', {src: thumbUrl(c.images.find((i) => i.rel === f).path, 96), alt: f}))))))) : [el('p', {class: 'hint'}, 'まだ絵がありません')]));
}

// The build options last set for the character in this browser.
function restoreBuildOptions(name) {
  const o = kept.get(name, 'build', {hair: 'auto', expressions: true, extra: true, variety: false});
  $('build-hair').value = o.hair;
  if (!$('build-hair').value) $('build-hair').value = 'auto';
  for (const k of ['expressions', 'extra', 'variety']) $(`build-${k}`).checked = !!o[k];
}

function buildOptions() {
  return {hair: $('build-hair').value, expressions: $('build-expressions').checked, extra: $('build-extra').checked, variety: $('build-variety').checked};
}

async function showPlan() {
  if (!current) return;
  const o = buildOptions();
  const q = `/api/plan?name=${encodeURIComponent(current.name)}&hair=${o.hair}&extra=${o.extra ? 1 : 0}&variety=${o.variety ? 1 : 0}`;
  const plan = await api(q).catch(() => null);
  if (!plan) return;
  const ask = plan.ask_hair ? '（髪型を Codex に1回たずねる）' : '';
  $('plan').textContent = plan.need === 0
    ? `絵はそろっています（全 ${plan.total} 枚）。部品だけを作り直します`
    : `Codex に ${plan.need} 枚を描いてもらいます（全 ${plan.total} 枚）${ask}`;
}

// Drawing needs Codex, and Codex needs Node.js: without them the drawing buttons wait.
function showCodexNeeds() {
  const missing = tools.needs('build-needs', ['codex_found', 'node']);
  $('build-start').disabled = missing;
  $('redo-start').disabled = missing;
}

async function startBuild(e) {
  e.preventDefault();
  const r = await attempt(() => api('/api/char/build', {name: current.name, ...buildOptions()}));
  if (r) jobs.started(r.job);
}

async function startRedo() {
  const files = [...$('images').querySelectorAll('input:checked')].map((i) => i.value);
  if (!files.length) { toast('描き直す絵を選んでください'); return; }
  const deps = $('redo-deps').checked;
  // The drawings that go: the chosen ones and, when asked, those drawn from them.
  const going = new Set(files);
  if (deps) for (const i of current.images) if (going.has(i.rel)) for (const d of i.deps || []) going.add(d);
  const drawn = current.images.filter((i) => i.exists && going.has(i.rel)).length;
  if (!confirm(`選んだ ${files.length} 枚${drawn > files.length ? `と、それをもとに描いた ${drawn - files.length} 枚` : ''}を消して、Codex に描き直してもらいます（${drawn} 枚分、Codex の回数を使います）。よろしいですか？`)) return;
  const r = await attempt(() => api('/api/char/redo', {name: current.name, files, deps, hair: $('build-hair').value}));
  if (!r) return;
  toast(`${r.removed.length} 枚を消して、描き直しを始めました`, 'info');
  jobs.started(r.job);
  loadChar(current.name);
}

async function deleteChar() {
  const name = current.name;
  if (!confirm(`「${name}」を、その声と動画ごとゴミ箱に入れますか？`)) return;
  if (await attempt(() => api('/api/char/delete', {name}))) {
    toast(`「${name}」をゴミ箱に入れました`, 'info');
    location.hash = '#/';
  }
}

async function startSheet() {
  const r = await attempt(() => api('/api/char/sheet', {name: current.name}));
  if (r) jobs.started(r.job);
}

// ---- screens ----

function selectTab(tab) {
  for (const t of ['parts', 'voices', 'videos']) {
    const on = t === tab;
    $(`tab-${t}`).setAttribute('aria-selected', on);
    $(`tab-${t}`).tabIndex = on ? 0 : -1;
    $(`panel-${t}`).hidden = !on;
  }
}

async function route() {
  const m = location.hash.match(/^#\/char\/([^/]+)(?:\/(\w+))?/);
  $('view-chars').hidden = !!m;
  $('view-char').hidden = !m;
  if (!m) { current = null; showChars(); document.title = 'Pelmora'; return; }
  const name = decodeURIComponent(m[1]);
  const tab = ['parts', 'voices', 'videos'].includes(m[2]) ? m[2] : 'parts';
  selectTab(tab);
  document.title = `${name} - Pelmora`;
  if (!current || current.name !== name) await loadChar(name);
  if (tab !== 'parts') voices.enter(tab);
}

function wire() {
  $('open-settings').addEventListener('click', () => { fillSettings(); $('settings-dialog').showModal(); });
  $('dev-mode').addEventListener('change', (e) => attempt(async () => { status.settings = await api('/api/settings/dev', {on: e.target.checked}); }));
  $('new-char').addEventListener('click', openNew);
  $('new-cancel').addEventListener('click', () => $('new-dialog').close());
  $('new-form').addEventListener('submit', (e) => { e.preventDefault(); createChar(false); });
  $('new-pick').addEventListener('click', () => createChar(true));
  $('new-file').addEventListener('change', (e) => takeFile(e.target.files[0]));
  // A picture dropped anywhere else starts a new character with it (the browser would open it
  // and leave the studio).
  window.addEventListener('dragover', (e) => { if (!e.target.closest?.('#drop')) e.preventDefault(); });
  window.addEventListener('drop', (e) => {
    if (e.target.closest?.('#drop')) return;
    e.preventDefault();
    const file = [...(e.dataTransfer?.files || [])].find((f) => f.type.startsWith('image/'));
    if (!file) return;
    if (!$('new-dialog').open) openNew();
    takeFile(file);
  });
  const drop = $('drop');
  drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
  drop.addEventListener('dragleave', () => drop.classList.remove('over'));
  drop.addEventListener('drop', (e) => { e.preventDefault(); drop.classList.remove('over'); takeFile(e.dataTransfer.files[0]); });
  $('build-form').addEventListener('submit', startBuild);
  $('build-form').addEventListener('change', () => { kept.set(current.name, 'build', buildOptions()); showPlan(); });
  $('redo-start').addEventListener('click', startRedo);
  $('sheet-start').addEventListener('click', startSheet);
  $('char-open').addEventListener('click', () => attempt(() => api('/api/open', {path: current.base})));
  $('char-delete').addEventListener('click', deleteChar);
  for (const t of ['parts', 'voices', 'videos'])
    $(`tab-${t}`).addEventListener('click', () => { location.hash = `#/char/${encodeURIComponent(current.name)}/${t}`; });
  $('view-char').querySelector('[role=tablist]').addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
    const tabs = ['parts', 'voices', 'videos'];
    const at = tabs.findIndex((t) => $(`tab-${t}`).getAttribute('aria-selected') === 'true');
    const next = tabs[(at + (e.key === 'ArrowRight' ? 1 : 2)) % 3];
    $(`tab-${next}`).focus();
    $(`tab-${next}`).click();
  });
  window.addEventListener('hashchange', route);
  jobs.onJobDone((job) => {
    if (!job.ok) toast(`${job.label}: ${job.cancelled ? '取り消しました' : 'うまくいきませんでした。記録を見てください'}`);
    else if (job.kind === 'build') {
      const verdict = gateVerdict(job);
      toast(`${job.label}: できました${verdict ? `（品質ゲート: ${verdict}）` : ''}。次は［声］で声を作ります`, 'info');
    } else if (job.kind === 'voice') toast(`${job.label}: できました。次は［動画］で動画を作ります`, 'info');
    else toast(`${job.label}: できました`, 'info');
    if (current && job.char === current.name) loadChar(current.name);
    else if (!current) showChars();
  });
  voices.wire(() => current, (name) => loadChar(name));
  jobs.wire();
}

// While a character's build runs, its drawings appear as they are made.
async function followBuild() {
  if (!current || !jobs.active().some((j) => j.kind === 'build' && j.char === current.name)) return;
  const c = await api('/api/char?name=' + encodeURIComponent(current.name)).catch(() => null);
  if (!c || !current || c.name !== current.name) return;
  current = c;
  showImages(c);
  showGroups(c);
  showPlan();
}

wire();
setInterval(followBuild, 3000);
loadStatus();
setInterval(loadStatus, 15000);
jobs.refresh();
route();
