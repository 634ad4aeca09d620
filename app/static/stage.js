// The stage of a dialogue video: where each speaker's character stands (moved by dragging it
// or with its sliders), how tall, whether mirrored, and the stage's colour; drawn small as the
// video will show it (1920 × 1080), each character cut out by its matte.
import {el, $, kept} from './api.js';

const W = 640, H = 360;  // the preview's size; the video's is three times it
let cast = [];           // per speaker: {name, char, picture (once read), x, y, scale, mirror}
let keyOf = null;        // where the stage is kept (per voice)
const pictures = new Map();  // character → a promise of its cut-out picture

// The character cut out by its matte, as the studio makes it (a picture with alpha).
function cutOut(name) {
  if (!pictures.has(name)) {
    pictures.set(name, new Promise((ok, fail) => {
      const img = new Image();
      img.onload = () => ok(img);
      img.onerror = () => { pictures.delete(name); fail(new Error(name)); };
      img.src = '/api/char/cutout?name=' + encodeURIComponent(name);
    }));
  }
  return pictures.get(name);
}

// Where a member's picture lies on the preview.
function rect(m) {
  const pic = m.picture;
  const h = m.scale * H, w = pic ? h * pic.naturalWidth / pic.naturalHeight : h * 2 / 3;
  return {x: m.x * W - w / 2, y: m.y * H - h, w, h};
}

function draw() {
  const canvas = $('stage-canvas');
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = $('stage-colour').value;
  ctx.fillRect(0, 0, W, H);
  for (const m of cast) {
    if (!m.picture) continue;
    const r = rect(m);
    ctx.save();
    if (m.mirror) {
      ctx.translate(r.x + r.w, r.y);
      ctx.scale(-1, 1);
      ctx.drawImage(m.picture, 0, 0, r.w, r.h);
    } else {
      ctx.drawImage(m.picture, r.x, r.y, r.w, r.h);
    }
    ctx.restore();
    ctx.fillStyle = 'rgba(0,0,0,.6)';
    ctx.font = '14px sans-serif';
    ctx.fillText(m.name, Math.max(2, r.x + 4), Math.max(14, r.y + 16));
  }
  keep();
}

function keep() {
  if (keyOf) kept.set(keyOf.char, `stage:${keyOf.voice}`, {colour: $('stage-colour').value, cast: cast.map(({x, y, scale, mirror}) => ({x, y, scale, mirror}))});
}

// One speaker's controls: its place across, its height, mirrored.
function controls(m) {
  const slider = (label, key, min, max) => {
    const input = el('input', {type: 'range', min, max, step: 0.01, value: m[key], 'aria-label': `${m.name}の${label}`,
      oninput: (e) => { m[key] = Number(e.target.value); draw(); }});
    m.inputs[key] = input;
    return el('label', {}, label, input);
  };
  const mirror = el('input', {type: 'checkbox', checked: m.mirror, 'aria-label': `${m.name}を左右反転`,
    onchange: (e) => { m.mirror = e.target.checked; draw(); }});
  return el('fieldset', {}, el('legend', {}, `${m.name}（${m.char}）`),
    slider('横の位置', 'x', 0, 1), slider('高さ', 'scale', 0.3, 1.5),
    el('label', {}, mirror, '左右反転'));
}

// The stage of a dialogue voice (its speakers), kept per voice of the owner.
export async function show(owner, voice) {
  keyOf = {char: owner, voice: voice.id};
  const saved = kept.get(owner, `stage:${voice.id}`, {});
  const n = voice.speakers.length;
  cast = voice.speakers.map((sp, i) => {
    const s = (saved.cast || [])[i] || {};
    return {name: sp.name, char: sp.char, picture: null, inputs: {},
      x: s.x ?? (n === 1 ? 0.5 : 0.2 + 0.6 * i / (n - 1)), y: s.y ?? 1.0, scale: s.scale ?? 0.95,
      mirror: s.mirror ?? (n === 2 && i === 1)};
  });
  if (saved.colour) $('stage-colour').value = saved.colour;
  $('stage-cast').replaceChildren(...cast.map(controls));
  draw();
  await Promise.all(cast.map(async (m) => { m.picture = await cutOut(m.char).catch(() => null); }));
  draw();
}

// What the video job is sent.
export function value() {
  return {background: $('stage-colour').value, cast: cast.map(({x, y, scale, mirror}) => ({x, y, scale, mirror}))};
}

export function wire() {
  const canvas = $('stage-canvas');
  let dragging = null;
  const at = (e) => {
    const b = canvas.getBoundingClientRect();
    return {x: (e.clientX - b.left) * W / b.width, y: (e.clientY - b.top) * H / b.height};
  };
  canvas.addEventListener('pointerdown', (e) => {
    const p = at(e);
    // The character on top under the pointer.
    const hit = [...cast].reverse().find((m) => {
      const r = rect(m);
      return p.x >= r.x && p.x <= r.x + r.w && p.y >= r.y && p.y <= r.y + r.h;
    });
    if (!hit) return;
    dragging = {m: hit, dx: hit.x * W - p.x, dy: hit.y * H - p.y};
    canvas.setPointerCapture(e.pointerId);
  });
  canvas.addEventListener('pointermove', (e) => {
    if (!dragging) return;
    const p = at(e), m = dragging.m;
    m.x = Math.min(1.2, Math.max(-0.2, (p.x + dragging.dx) / W));
    m.y = Math.min(1.6, Math.max(0.3, (p.y + dragging.dy) / H));
    m.inputs.x.value = m.x;
    draw();
  });
  canvas.addEventListener('pointerup', () => { dragging = null; });
  $('stage-colour').addEventListener('input', draw);
}
