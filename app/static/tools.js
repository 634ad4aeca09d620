// The outside tools the studio drives: which are there, and how to get the missing ones. A
// button whose tool is missing is disabled with the install step beside it.
import {el, $} from './api.js';

const code = (t) => el('code', {}, t);
const link = (href) => el('a', {href, target: '_blank', rel: 'noopener'}, href);

export const TOOLS = {
  codex_found: {name: 'Codex', use: '部品づくりに要る',
    how: () => ['Codex CLI を入れて ChatGPT でログインする: ', code('npm install -g @openai/codex'), ' のあと ', code('codex login')]},
  node: {name: 'Node.js', use: 'Codex を動かすのに要る',
    how: () => ['Node.js を入れる: ', code('sudo apt install nodejs npm'), ' または ', link('https://nodejs.org/')]},
  ffmpeg: {name: 'ffmpeg', use: '動画づくりに要る', how: () => ['ffmpeg を入れる: ', code('sudo apt install ffmpeg')]},
  voicevox: {name: 'VOICEVOX', use: '声づくりに要る', how: () => ['VOICEVOX を入れて一度起動する: ', link('https://voicevox.hiroshiba.jp/')]},
  voicepeak: {name: 'VoicePeak', use: 'Mac で使う（無くても VOICEVOX で声を作れる）', how: () => ['VoicePeak を Mac に入れる']},
};

let status = null;
export function setStatus(s) { status = s; }
export function has(key) { return !status || !!status[key]; }

// What to do about one missing tool, as nodes.
export function help(key) {
  const t = TOOLS[key];
  return el('span', {class: 'how'}, `${t.name} が見つからない（${t.use}）。`, ...t.how());
}

// Shows beside a button what it needs and is missing; true when something is missing.
export function needs(noteId, keys) {
  const missing = keys.filter((k) => !has(k));
  const note = $(noteId);
  note.hidden = !missing.length;
  note.replaceChildren(...missing.map((k) => el('span', {}, help(k), ' ')));
  return missing.length > 0;
}

// The header's list: a tool that is missing opens its install step from a button.
export function showList() {
  $('tools').replaceChildren(...Object.entries(TOOLS).map(([k, t]) => {
    if (has(k)) return el('li', {class: 'ok', title: `${t.name} がある`}, t.name, el('span', {class: 'sr'}, '：ある'));
    const id = `tool-help-${k}`;
    return el('li', {class: 'no'},
      el('button', {type: 'button', popovertarget: id, 'aria-label': `${t.name}：無い。入れ方を見る`}, t.name),
      el('div', {id, popover: 'auto', class: 'tool-pop', role: 'note'}, help(k)));
  }));
}
