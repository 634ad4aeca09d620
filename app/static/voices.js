// A character's voices (the line editor, the script it makes, the voice list with waveforms)
// and videos (the six strengths, subtitles, rendering and playback).
import {api, attempt, el, $, fileUrl, kept, seconds, thumbUrl, toast, voiceTitle} from './api.js';
import * as jobs from './jobs.js';
import * as stage from './stage.js';
import * as tools from './tools.js';

const SLIDERS = [
  ['motion', '体の動き', 1.0, 3], ['hair', '髪の揺れ', 1.0, 3], ['bangs', '前髪の揺れ', 1.0, 3],
  ['mouth', '口のなめらかさ', 0.8, 1.5], ['gesture', '身ぶり', 0.5, 1.5], ['variety', '表情の変化（ふつうの台詞）', 0.0, 1.5],
];
const COLOURS = ['#e06c75', '#e5c07b', '#c678dd', '#61afef', '#56b6c2', '#98c379', '#d19a66', '#be5046'];

let getCurrent = () => null;
let reload = () => {};
let emotions = [];          // the emotion words of the script format
const wordOf = new Map();  // emotion key → its word
let speakers = null;        // VOICEVOX voices, once asked
let chosenVoice = null;     // the voice whose videos are shown
let characters = new Map();  // every character of the studio by name (a dialogue's partner)

// ---- the line editor ----

function lineRow(line = {text: '', emo: '', strength: 0, speaker: 0}) {
  const text = el('input', {type: 'text', value: line.text, 'aria-label': '台詞'});
  const who = el('select', {'aria-label': '話者'}, ...speakerNames().map((n, i) => el('option', {value: i, selected: i === (line.speaker || 0)}, n)));
  const option = (w) => el('option', {value: w, selected: w === line.emo}, w);
  const gaze = emotions.filter((w) => w.startsWith('視線'));
  const emo = el('select', {'aria-label': '感情'}, el('option', {value: ''}, 'ふつう'),
    el('optgroup', {label: '感情'}, ...emotions.filter((w) => !gaze.includes(w)).map(option)),
    gaze.length ? el('optgroup', {label: '視線'}, ...gaze.map(option)) : null);
  const strength = el('select', {'aria-label': '強さ'},
    ...[0, 20, 40, 60, 80, 100].map((v) => el('option', {value: v, selected: v === line.strength}, String(v))));
  // An emotion chosen with no strength would do nothing: it starts at 60.
  emo.addEventListener('change', () => {
    if (emo.value && strength.value === '0') strength.value = '60';
    if (!emo.value) strength.value = '0';
  });
  const row = el('tr', {}, el('td', {class: 'speaker-col', hidden: !partner()}, who), el('td', {class: 'text-cell'}, text), el('td', {}, emo), el('td', {}, strength),
    el('td', {}, el('button', {type: 'button', 'aria-label': 'この台詞を消す', onclick: () => { row.remove(); preview(); }}, '×')));
  row.addEventListener('input', preview);
  row.addEventListener('change', preview);
  return row;
}

function lines() {
  return [...$('lines').rows].map((r) => ({
    text: r.querySelector('[aria-label=台詞]').value,
    emo: r.querySelector('[aria-label=感情]').value,
    strength: Number(r.querySelector('[aria-label=強さ]').value),
    speaker: partner() ? Number(r.querySelector('[aria-label=話者]').value) : 0,
  }));
}

// ---- a dialogue: the partner, its voice, and each line's speaker ----

function partner() { return $('partner-char').value; }

// The speakers' names as the lines show them: this character, then the partner.
function speakerNames() {
  const c = getCurrent();
  return [c ? c.name : '自分', partner() || '相手'];
}

function partnerVoice() {
  const sp = $('partner-speaker').value, st = $('partner-style').value;
  return sp && st && st !== 'ノーマル' ? `${sp}/${st}` : sp;
}

function fillPartnerStyles(style) {
  const sp = (speakers || []).find((s) => s.name === $('partner-speaker').value);
  $('partner-style').replaceChildren(...(sp ? sp.styles : []).map((s) => el('option', {value: s}, s)));
  if (sp && sp.styles.includes(style)) $('partner-style').value = style;
}

// The partner chosen or taken away: the speaker column and the partner's voice appear with it.
function partnerChanged() {
  const on = Boolean(partner());
  for (const n of document.querySelectorAll('.speaker-col')) n.hidden = !on;
  $('partner-speaker-label').hidden = !on;
  $('partner-style-label').hidden = !on;
  const names = speakerNames();
  for (const s of document.querySelectorAll('#lines [aria-label=話者]'))
    [...s.options].forEach((o, i) => { o.textContent = names[i]; });
  if (on) {
    const name = partner();
    Promise.all([loadSpeakers(), api('/api/char?name=' + encodeURIComponent(name)).catch(() => null)]).then(([, info]) => {
      if (partner() !== name) return;
      if (!$('partner-speaker').options.length)
        $('partner-speaker').replaceChildren(...(speakers || []).map((s) => el('option', {value: s.name}, s.name)));
      // The voice the partner remembers, else one other than this character's, to tell the two
      // apart.
      const sel = $('partner-speaker');
      const [remembered, style] = (info?.voice?.VOICEVOX || '').split('/');
      if ((speakers || []).some((sp) => sp.name === remembered)) sel.value = remembered;
      else if (sel.value === $('vv-speaker').value && sel.options.length > 1)
        sel.selectedIndex = (sel.selectedIndex + 1) % sel.options.length;
      fillPartnerStyles(style);
      preview();
    });
  }
  preview();
}

// The other characters a dialogue can be made with.
async function loadCharacters() {
  const list = await api('/api/chars').catch(() => null);
  if (!list) return;
  characters = new Map(list.map((c) => [c.name, c]));
  const c = getCurrent();
  const chosen = partner();
  $('partner-char').replaceChildren(el('option', {value: ''}, 'なし（1人で話す）'),
    ...list.filter((x) => !c || x.name !== c.name).map((x) => el('option', {value: x.name, selected: x.name === chosen}, x.name)));
}

function engine() { return $('voice-engine').value; }

function voiceName() {
  if (engine() === 'voicepeak') return $('vp-narrator').value;
  const sp = $('vv-speaker').value, st = $('vv-style').value;
  return sp && st && st !== 'ノーマル' ? `${sp}/${st}` : sp;
}

// The script as the studio will write it (the same rules as the server's).
function preview() {
  const vp = engine() === 'voicepeak';
  const names = speakerNames();
  const out = partner()
    ? [`# 話者 ${names[0]}: キャラ=… 声=VOICEVOX/${voiceName() || ''}`, `# 話者 ${names[1]}: キャラ=… 声=VOICEVOX/${partnerVoice() || ''}`]
    : [`# 道具: ${vp ? 'VoicePeak' : 'VOICEVOX'}`, `${vp ? '# 声: ' : '# VOICEVOXの声: '}${voiceName() || ''}`];
  for (const l of lines()) {
    const t = l.text.replace(/[\r\n]+/g, ' ').trim();
    if (!t) continue;
    const said = emotions.includes(l.emo) && l.strength > 0 ? `[${l.emo}${l.strength}] ${t}` : t;
    out.push(partner() ? `${names[l.speaker] || names[0]}: ${said}` : said);
  }
  $('script-preview').textContent = out.join('\n') + '\n';
  const c = getCurrent();
  if (c && linesFor === c.name) kept.set(c.name, 'lines', {lines: lines(), title: $('voice-title-input').value, partner: partner()});
}

async function loadSpeakers() {
  if (speakers) return;
  $('vv-note').textContent = 'VOICEVOX の声を読んでいます…';
  try {
    speakers = await api('/api/voicevox/speakers');
    $('vv-note').textContent = '';
  } catch (e) {
    speakers = [];
    $('vv-note').textContent = `${e.message}。VOICEVOX が動くと声を選べます`;
  }
  $('vv-speaker').replaceChildren(...speakers.map((s) => el('option', {value: s.name}, s.name)));
  restoreSpeaker();
}

// The voice last chosen for the character in this browser, else the one it remembers.
function restoreSpeaker() {
  const c = getCurrent();
  if (!c) return;
  const remembered = (c.voice?.VOICEVOX || '').split('/');
  const draft = kept.get(c.name, 'speaker', {speaker: remembered[0], style: remembered[1]});
  if (draft.narrator) $('vp-narrator').value = draft.narrator;
  if (draft.engine === 'voicepeak' && !$('engine-voicepeak').disabled && engine() !== 'voicepeak') {
    $('voice-engine').value = 'voicepeak';
    engineChanged();
  }
  if ((speakers || []).some((sp) => sp.name === draft.speaker)) $('vv-speaker').value = draft.speaker;
  fillStyles(draft.style);
}

function keepSpeaker() {
  const c = getCurrent();
  if (c) kept.set(c.name, 'speaker', {engine: engine(), speaker: $('vv-speaker').value, style: $('vv-style').value, narrator: $('vp-narrator').value});
}

function fillStyles(style) {
  const sp = (speakers || []).find((s) => s.name === $('vv-speaker').value);
  $('vv-style').replaceChildren(...(sp ? sp.styles : []).map((s) => el('option', {value: s}, s)));
  if (sp && sp.styles.includes(style)) $('vv-style').value = style;
  preview();
}

function engineChanged() {
  const vp = engine() === 'voicepeak';
  $('vv-speaker-label').hidden = vp;
  $('vv-style-label').hidden = vp;
  $('vp-narrator-label').hidden = !vp;
  if (!vp) loadSpeakers();
  showNeeds();
  preview();
}

async function makeVoice(e) {
  e.preventDefault();
  const c = getCurrent();
  const body = {char: c.name, engine: engine(), voice: voiceName(), lines: lines(), title: $('voice-title-input').value,
    remember: $('voice-remember').checked};
  if (partner()) body.partner = {char: partner(), voice: partnerVoice()};
  const r = await attempt(() => api('/api/voice', body));
  if (r) jobs.started(r.job);
}

// ---- the voice list ----

// The waveform with each line's span in the colour of its strongest emotion.
async function drawWave(canvas, voice, legend) {
  const ctx = canvas.getContext('2d');
  const w = canvas.width = canvas.clientWidth * devicePixelRatio || 600, h = canvas.height = 90 * devicePixelRatio;
  let samples = null, rate = 1;
  try {
    const buf = await (await fetch(fileUrl(voice.wav))).arrayBuffer();
    const audio = await new OfflineAudioContext(1, 1, 44100).decodeAudioData(buf);
    samples = audio.getChannelData(0);
    rate = audio.sampleRate;
  } catch (e) { /* drawn without the wave */ }
  const total = samples ? samples.length / rate : (voice.seconds || 1);
  const words = new Map();
  for (const seg of voice.emotions) {
    const keys = Object.entries(seg).filter(([k, v]) => typeof v === 'number' && !['start', 'end'].includes(k) && v > 0);
    keys.sort((a, b) => b[1] - a[1]);
    const x0 = (seg.start / total) * w, x1 = (seg.end / total) * w;
    ctx.fillStyle = '#e8e4dc';
    if (keys.length) {
      if (!words.has(keys[0][0])) words.set(keys[0][0], COLOURS[words.size % COLOURS.length]);
      ctx.fillStyle = words.get(keys[0][0]) + '55';
    }
    ctx.fillRect(x0, 0, Math.max(1, x1 - x0), h);
  }
  if (samples) {
    ctx.fillStyle = '#3b3f45';
    const step = samples.length / w;
    for (let x = 0; x < w; x++) {
      let lo = 0, hi = 0;
      for (let i = Math.floor(x * step); i < Math.floor((x + 1) * step); i++) { lo = Math.min(lo, samples[i]); hi = Math.max(hi, samples[i]); }
      ctx.fillRect(x, h / 2 - hi * h / 2, 1, Math.max(1, (hi - lo) * h / 2));
    }
  }
  legend.replaceChildren(...[...words].map(([k, c]) => el('span', {style: `--c:${c}`}, wordOf.get(k) || k)));
}

function showVoices(c) {
  $('voices').replaceChildren(...(c.voices.length ? c.voices.map((v) => {
    const canvas = el('canvas', {role: 'img', 'aria-label': `${v.id} の波形と台詞ごとの感情`});
    const legend = el('div', {class: 'legend'});
    queueMicrotask(() => drawWave(canvas, v, legend));
    return el('li', {class: 'voice'},
      el('strong', {title: v.id}, voiceTitle(v.id)),
      el('div', {class: 'meta'}, `${v.owner ? `${v.owner} との掛け合い（${v.owner} の声）・` : ''}${v.engine || '?'}・${v.voice || '?'}・${v.seconds ?? '?'} 秒・動画 ${v.videos.length} 本`),
      canvas, legend,
      el('audio', {controls: true, preload: 'none', src: fileUrl(v.wav), 'aria-label': `${v.id} を聞く`}),
      el('ol', {}, ...v.lines.map((t) => el('li', {}, t))),
      el('div', {class: 'row wrap'},
        v.srt ? el('a', {href: fileUrl(v.srt), download: `${v.id}.srt`}, '字幕を保存（SRT）') : null,
        el('button', {type: 'button', onclick: () => { chosenVoice = v.id; location.hash = `#/char/${encodeURIComponent(c.name)}/videos`; }}, 'この声で動画を作る'),
        // Another character's dialogue is put away from its owner's page.
        v.owner ? null : el('button', {type: 'button', onclick: () => removeVoice(c, v)}, 'ゴミ箱に入れる')));
  }) : [el('li', {class: 'hint'}, 'まだ声がありません')]));
}

async function removeVoice(c, v) {
  if (!confirm(`「${v.id}」とその動画をゴミ箱に入れますか？`)) return;
  const r = await attempt(() => api('/api/voice/delete', {char: c.name, id: v.id}));
  if (r) { toast(`${r.removed} をゴミ箱に入れました`, 'info'); reload(c.name); }
}

async function removeVideo(c, path) {
  if (!confirm(`動画「${path.split('/').pop()}」をゴミ箱に入れますか？`)) return;
  const r = await attempt(() => api('/api/video/delete', {char: c.name, path}));
  if (r) { toast(`${r.removed} をゴミ箱に入れました`, 'info'); reload(c.name); }
}

async function importVoice(pick) {
  const c = getCurrent();
  const path = $('import-path').value.trim();
  if (!pick && !path) { toast('読み込むフォルダの場所を入れてください'); return; }
  const r = await attempt(() => api('/api/voice/import', pick ? {char: c.name} : {char: c.name, path}));
  if (r && !r.cancelled) { toast('声を読み込みました', 'info'); reload(c.name); }
}

// ---- videos ----

function sliderValues() {
  return Object.fromEntries(SLIDERS.map(([k]) => [k, Number($(`s-${k}`).value)]));
}

function setSliders(values) {
  for (const [k, , d] of SLIDERS) {
    const v = Number(values[k] ?? d);
    $(`s-${k}`).value = v;
    $(`s-${k}-v`).textContent = v.toFixed(1);
  }
}

function resetSliders() {
  setSliders({});
  keepVideoForm();
}

// The video form's settings, kept for the character across reloads.
function keepVideoForm() {
  const c = getCurrent();
  if (c) kept.set(c.name, 'video', {...sliderValues(), subtitles: subtitleMode(), background: backgroundMode()});
}

function showVideos(c) {
  const sel = $('video-voice');
  sel.replaceChildren(...c.voices.map((v) => el('option', {value: v.id}, voiceTitle(v.id))));
  if (chosenVoice && c.voices.some((v) => v.id === chosenVoice)) sel.value = chosenVoice;
  const v = voiceChosen(c);
  showNeeds();
  // A dialogue's video: its stage instead of a transparent background.
  const dialogue = Boolean(v && v.speakers && v.speakers.length);
  $('video-stage').hidden = !dialogue;
  $('video-background').hidden = dialogue;
  if (dialogue) stage.show(c.name, v);
  $('videos').replaceChildren(...(v && v.videos.length ? v.videos.map((p) => videoItem(c, v, p)) : [el('li', {class: 'hint'},
    c.status !== '完成' ? '部品ができてから動画を作れます' : !v ? '先に声を作ってください' : 'この声の動画はまだありません')]));
  showSubtitlePreview();
}

// One video: the player (with its subtitle track), when it was made, its length once the
// player knows it, a download link and the Trash.
function videoItem(c, v, p) {
  const name = p.split('/').pop();
  const made = v.made && v.made[p] ? new Date(v.made[p] * 1000) : null;
  const when = made ? `${made.getMonth() + 1}/${made.getDate()} ${String(made.getHours()).padStart(2, '0')}:${String(made.getMinutes()).padStart(2, '0')}` : '';
  const about = el('span', {class: 'meta'}, when);
  // A video with a transparent background plays over a checkerboard.
  // (its first frame shows only once some of it is read).
  const clear = p.endsWith('.webm');
  const player = el('video', {controls: true, preload: clear ? 'auto' : 'metadata', src: fileUrl(p), 'aria-label': name,
    class: clear ? 'clear' : null,
    onloadedmetadata: (e) => { about.textContent = [when, seconds(e.target.duration)].filter(Boolean).join('・'); }},
  v.tracks && v.tracks[p] ? el('track', {kind: 'subtitles', srclang: 'ja', label: '日本語', src: fileUrl(v.tracks[p]), default: true}) : null);
  return el('li', {}, player,
    el('div', {class: 'row wrap'}, about, el('span', {class: 'hint'}, name),
      el('a', {href: fileUrl(p), download: name}, '保存する'),
      v.owner ? null : el('button', {type: 'button', onclick: () => removeVideo(c, p)}, 'ゴミ箱に入れる')));
}

// The voice the video form has chosen, if the character has it.
function voiceChosen(c) {
  return c && c.voices.find((x) => x.id === $('video-voice').value);
}

function backgroundMode() {
  return document.querySelector('#video-background input[name=background]:checked').value;
}

function subtitleMode() {
  return document.querySelector('#video-subtitles input[name=subtitles]:checked').value;
}

// One cue of the chosen voice over the character's picture, styled as the video will show it.
function showSubtitlePreview() {
  const c = getCurrent();
  const mode = subtitleMode();
  const v = voiceChosen(c);
  $('sub-preview').hidden = mode === 'none' || !c;
  if ($('sub-preview').hidden) return;
  const img = $('sub-preview-img');
  const fit = () => { $('sub-preview-cue').style.setProperty('--px', `${Math.max(8, 0.045 * img.clientHeight)}px`); };
  img.onload = fit;
  if (img.dataset.base !== c.base) { img.dataset.base = c.base; img.src = thumbUrl(c.base, 440); }
  fit();
  const rows = v && v.first_cue && v.first_cue.length ? v.first_cue : ['字幕の見本です'];
  $('sub-preview-cue').replaceChildren(...rows.flatMap((r, i) => (i ? [el('br'), r] : [r])));
  $('sub-preview-note').textContent = mode === 'burn' ? '絵に焼き込みます（どのプレーヤーでも出ます）'
    : '動画に字幕トラックを入れます（プレーヤーで表示を切り替え。この画面のプレーヤーでは最初から表示）';
}

// The strengths, and the background or (for a dialogue) the stage.
function videoLook() {
  const v = voiceChosen(getCurrent());
  return v && v.speakers && v.speakers.length ? {stage: stage.value(), ...sliderValues()}
    : {background: backgroundMode(), ...sliderValues()};
}

async function makeVideo(e) {
  e.preventDefault();
  const c = getCurrent();
  const r = await attempt(() => api('/api/video', {char: c.name, voice: $('video-voice').value, subtitles: subtitleMode(), ...videoLook()}));
  if (r) jobs.started(r.job);
}

// The preview: made at half size as a fragmented MP4, and played from its first fragments on,
// fed to the player as the file grows (the job says when it has all of it).
const PREVIEW_TYPE = 'video/mp4; codecs="avc1.640028, mp4a.40.2"';
let videoPreview = null;  // {job, stop} of the video preview on screen

async function makePreview() {
  const c = getCurrent();
  if (videoPreview) {
    videoPreview.stop();
    await api('/api/job/cancel', {id: videoPreview.job}).catch(() => null);
  }
  const r = await attempt(() => api('/api/video', {char: c.name, voice: $('video-voice').value,
    subtitles: subtitleMode(), preview: true, ...videoLook()}));
  if (!r) return;
  jobs.started(r.job);
  videoPreview = streamPreview(r.job, r.video);
}

// The bytes of a growing file from offset on (none when it has no more): its size read from a
// one-byte range first, so that no request asks past its end.
async function newBytes(url, offset) {
  const range = (r) => fetch(url, {headers: {Range: `bytes=${r}`}, cache: 'no-store'}).catch(() => null);
  const probe = await range('0-0');
  const total = probe && probe.status === 206 ? Number((probe.headers.get('Content-Range') || '').split('/')[1]) : 0;
  if (!(total > offset)) return null;
  const res = await range(`${offset}-${total - 1}`);
  return res && res.status === 206 ? res.arrayBuffer() : null;
}

function streamPreview(job, path) {
  const player = $('preview-player');
  $('preview').hidden = false;
  let stopped = false;
  const source = new MediaSource();
  player.src = URL.createObjectURL(source);
  delete player.dataset.firstBytes;
  delete player.dataset.playing;
  player.addEventListener('playing', () => { player.dataset.playing = String(Date.now()); }, {once: true});
  const done = () => new Promise((ok) => source.addEventListener('sourceopen', ok, {once: true}));
  const wait = (ms) => new Promise((ok) => setTimeout(ok, ms));
  (async () => {
    await done();
    const buffer = source.addSourceBuffer(PREVIEW_TYPE);
    let offset = 0, playing = false;
    while (!stopped) {
      const state = await api(`/api/job?id=${encodeURIComponent(job)}`).catch(() => null);
      // The file is there once the first frames are written.
      const written = state && (state.done || (state.progress && state.progress.done > 0));
      const bytes = written ? await newBytes(fileUrl(path), offset) : null;
      if (bytes && bytes.byteLength) {
        if (!offset) player.dataset.firstBytes = String(Date.now());
        buffer.appendBuffer(bytes);
        await new Promise((ok) => buffer.addEventListener('updateend', ok, {once: true}));
        offset += bytes.byteLength;
        if (!playing) { playing = true; player.play().catch(() => {}); }
      } else if (!state || state.done) {
        if (source.readyState === 'open') source.endOfStream();
        return;
      }
      await wait(300);
    }
  })().catch((e) => toast('プレビューを再生できない: ' + e.message));
  return {job, stop: () => { stopped = true; }};
}

// ---- entry points ----

let shownFor = null;  // the character whose kept form is on screen
let linesFor = null;  // the character whose kept lines are in the editor (kept as they change)
let emotionsRead = Promise.resolve();  // the emotion words, which a line's row needs

export function show(c) {
  if (shownFor !== c.name) {
    // What was typed and set for this character before a reload (or for another character).
    shownFor = c.name;
    // A row made before the emotion words are read would lose its emotion.
    linesFor = null;
    emotionsRead.then(() => {
      if (shownFor !== c.name) return;
      const typed = kept.get(c.name, 'lines', {lines: [], title: '', partner: ''});
      loadCharacters().then(() => {
        if (shownFor !== c.name) return;
        if (typed.partner && characters.has(typed.partner)) $('partner-char').value = typed.partner;
        $('lines').replaceChildren(...(typed.lines.length ? typed.lines : [undefined]).map((l) => lineRow(l)));
        partnerChanged();
      });
      $('lines').replaceChildren(...(typed.lines.length ? typed.lines : [undefined]).map((l) => lineRow(l)));
      $('voice-title-input').value = typed.title || '';
      linesFor = c.name;
      preview();
    });
    const video = kept.get(c.name, 'video', {});
    setSliders(video);
    const radio = document.querySelector(`#video-subtitles input[value="${video.subtitles || 'none'}"]`);
    if (radio) radio.checked = true;
    const bg = document.querySelector(`#video-background input[value="${video.background || 'white'}"]`);
    if (bg) bg.checked = true;
    restoreSpeaker();
  }
  showVoices(c);
  showVideos(c);
  preview();
}

// A voice needs its engine and a video ffmpeg: without them their buttons wait, saying why.
export function showNeeds() {
  $('voice-start').disabled = tools.needs('voice-needs', [engine()]);
  const c = getCurrent();
  const v = voiceChosen(c);
  $('video-start').disabled = tools.needs('video-needs', ['ffmpeg']) || !v || c.status !== '完成';
  $('video-preview').disabled = $('video-start').disabled;
}

// The speech engine became reachable after the page opened: its voices are read again.
export function engineAppeared() {
  if (speakers && !speakers.length) speakers = null;
  if (engine() === 'voicevox' && !$('vv-speaker-label').hidden) loadSpeakers();
}

export function enter(tab) {
  if (tab === 'voices' && engine() === 'voicevox') loadSpeakers();
}

export function wire(current, reloadChar) {
  getCurrent = current;
  reload = reloadChar;
  emotionsRead = api('/api/emotions').then((list) => {
    emotions = list.map((e) => e.word);
    for (const e of list) wordOf.set(e.key, e.word);
  }).catch(() => {});
  $('sliders').replaceChildren(...SLIDERS.map(([k, label, d, max]) => {
    const out = el('output', {id: `s-${k}-v`}, d.toFixed(1));
    const input = el('input', {type: 'range', id: `s-${k}`, min: 0, max, step: 0.1, value: d,
      oninput: (e) => { out.textContent = Number(e.target.value).toFixed(1); keepVideoForm(); }});
    return el('label', {for: `s-${k}`}, label, out, input);
  }));
  $('voice-engine').addEventListener('change', () => { engineChanged(); keepSpeaker(); });
  $('vv-speaker').addEventListener('change', () => { fillStyles(); keepSpeaker(); });
  $('vv-style').addEventListener('change', () => { preview(); keepSpeaker(); });
  $('vp-narrator').addEventListener('change', () => { preview(); keepSpeaker(); });
  $('partner-char').addEventListener('change', partnerChanged);
  $('partner-speaker').addEventListener('change', () => { fillPartnerStyles(); preview(); });
  $('partner-style').addEventListener('change', preview);
  stage.wire();
  $('line-add').addEventListener('click', () => { const r = lineRow(); $('lines').append(r); r.querySelector('input').focus(); preview(); });
  $('voice-form').addEventListener('submit', makeVoice);
  $('import-typed').addEventListener('click', () => importVoice(false));
  $('import-pick').addEventListener('click', () => importVoice(true));
  $('video-voice').addEventListener('change', (e) => { chosenVoice = e.target.value; showVideos(getCurrent()); });
  for (const r of document.querySelectorAll('#video-subtitles input[name=subtitles]'))
    r.addEventListener('change', () => { showSubtitlePreview(); keepVideoForm(); });
  for (const r of document.querySelectorAll('#video-background input[name=background]'))
    r.addEventListener('change', keepVideoForm);
  $('voice-title-input').addEventListener('input', preview);
  $('video-defaults').addEventListener('click', resetSliders);
  $('video-form').addEventListener('submit', makeVideo);
  $('video-preview').addEventListener('click', makePreview);
}
