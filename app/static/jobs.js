// The job list: progress, elapsed time, the streamed log and cancel; finished jobs link to
// what they made.
import {api, attempt, el, $, fileUrl, seconds} from './api.js';

const openLogs = new Set();  // ids whose log the user opened
const listeners = [];
let known = new Map();       // id → done, to tell when a job ends
let latest = [];             // the views of the last refresh

// The jobs still running.
export function active() { return latest.filter((j) => !j.done); }

// fn(job) is called once when a job ends.
export function onJobDone(fn) { listeners.push(fn); }

function state(job) {
  if (!job.done) return ['動いている', ''];
  if (job.ok) return ['できた', 'ok'];
  if (job.cancelled) return ['取り消した', 'bad'];
  return ['失敗', 'bad'];
}

function resultLink(job) {
  const r = job.result || {};
  const name = job.char ? encodeURIComponent(job.char) : '';
  if (r.video) return el('a', {href: `#/char/${name}/videos`}, '動画を見る');
  if (r.voice) return el('a', {href: `#/char/${name}/voices`}, '声を聞く');
  if (r.sheet) return el('a', {href: fileUrl(r.sheet), target: '_blank'}, '確認画像を開く');
  if (r.char) return el('a', {href: `#/char/${name}/parts`}, 'キャラを見る');
  return null;
}

// The bar: the steps done of all, or a moving bar where the count says nothing (a video being
// prepared, a build whose drawings are all there while its parts and the gate are made).
function progressBar(job) {
  const p = job.progress;
  const name = `${job.label} の進み`;
  const waiting = (text) => el('div', {}, el('progress', {'aria-label': name}), text);
  if (!p || !(p.total > 0)) {
    if (job.done) return null;
    return waiting(job.kind === 'video' || job.kind === 'preview' ? '絵と声を読んで準備しています…' : '');
  }
  if (!job.done && job.kind === 'build' && p.done >= p.total)
    return waiting(`絵は ${p.total} 枚そろいました。${p.phase}…`);
  const phase = !job.done && p.phase ? `${p.phase} ` : '';
  return el('div', {}, el('progress', {max: p.total, value: p.done, 'aria-label': name}), `${phase}${p.done} / ${p.total} ${p.unit}`);
}

// Time taken, and while it runs the time left at the pace so far (for a build, of its drawings).
function timeText(job, elapsed) {
  const p = job.progress;
  if (job.done || !p || !(p.done > 0) || p.done >= p.total) return seconds(elapsed);
  const left = seconds(elapsed / p.done * (p.total - p.done));
  return `${seconds(elapsed)}・${job.kind === 'build' ? '絵の' : ''}残り約 ${left}`;
}

// On a narrow screen finished jobs fold away, so that the running one shows at the top.
function showFolding(jobs) {
  const ended = jobs.filter((j) => j.done).length;
  const all = $('jobs-all');
  const open = all.getAttribute('aria-expanded') === 'true';
  all.hidden = ended === 0;
  all.textContent = open ? '終わった仕事を隠す' : `終わった仕事も見る（${ended}）`;
  $('jobs').classList.toggle('folded', !open);
}

function render(jobs) {
  const list = $('jobs');
  $('jobs-empty').hidden = jobs.some((j) => !j.done);
  showFolding(jobs);
  const now = Date.now() / 1000;
  const items = jobs.slice().reverse().map((job) => {
    const [label, cls] = state(job);
    const p = job.progress;
    const elapsed = job.done ? job.seconds : now - job.started;
    const log = el('pre', {tabindex: '0', 'aria-label': `${job.label} の記録`}, job.log.join('\n'));
    const details = el('details', {open: openLogs.has(job.id),
      ontoggle: (e) => { e.target.open ? openLogs.add(job.id) : openLogs.delete(job.id); }},
      el('summary', {}, `記録（${job.log.length} 行）`), log,
      el('button', {type: 'button', onclick: () => navigator.clipboard?.writeText(job.log.join('\n'))}, '記録を写す'));
    const bar = progressBar(job);
    const item = el('li', {class: job.done ? 'job done' : 'job', 'data-id': job.id},
      el('div', {class: 'head'}, el('strong', {}, job.label), el('span', {class: `state ${cls}`}, label)),
      bar,
      el('div', {class: 'hint'}, timeText(job, elapsed)),
      job.done ? resultLink(job) : el('button', {type: 'button', onclick: () => cancel(job.id)}, 'やめる'),
      details);
    queueMicrotask(() => { if (details.open) log.scrollTop = log.scrollHeight; });
    return item;
  });
  list.replaceChildren(...items);
}

async function cancel(id) {
  await attempt(() => api('/api/job/cancel', {id}));
  refresh();
}

let timer = null;
export async function refresh() {
  const jobs = await api('/api/jobs').catch(() => null);
  if (!jobs) return;
  latest = jobs;
  render(jobs);
  for (const job of jobs) {
    if (job.done && known.get(job.id) === false) listeners.forEach((fn) => fn(job));
    known.set(job.id, job.done);
  }
  clearTimeout(timer);
  timer = setTimeout(refresh, jobs.some((j) => !j.done) ? 1000 : 4000);
}

export function wire() {
  $('jobs-all').addEventListener('click', (e) => {
    e.target.setAttribute('aria-expanded', String(e.target.getAttribute('aria-expanded') !== 'true'));
    showFolding(latest);
  });
}

// A job just started: shown at once.
export function started(id) {
  known.set(id, false);
  openLogs.add(id);
  refresh();
}
