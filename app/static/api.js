// Talking to the studio and small page helpers shared by every screen.

export async function api(path, body) {
  const init = body === undefined ? {} : {
    method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body),
  };
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new Error('Pelmora につながらない（止まっているかもしれません）');
  }
  const text = await res.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch (e) { /* not JSON */ }
  if (!res.ok) throw new Error((data && data.error) || `${res.status} ${res.statusText}`);
  return data;
}

// An element with attributes (on* as listeners) and children (text or nodes).
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (k === 'text') node.textContent = v;
    else if (v === true) node.setAttribute(k, '');
    else node.setAttribute(k, v);
  }
  for (const c of children.flat()) if (c !== null && c !== undefined) node.append(c);
  return node;
}

export const $ = (id) => document.getElementById(id);

export function fileUrl(path) { return '/file?p=' + encodeURIComponent(path); }
export function thumbUrl(path, w = 240) { return `/thumb?p=${encodeURIComponent(path)}&w=${w}`; }

// A message that stays until closed (errors) or fades (notes).
// The messages live in the top layer, shown again with each new one so that they stay above a
// dialog opened since. While a dialog is open they sit inside it: everything outside an open
// dialog is inert (its backdrop would dim them and take their clicks); they come back out when
// it closes.
function showToasts(list) {
  if (!list.showPopover) return;
  const host = document.querySelector('dialog[open]') || document.body;
  if (list.matches(':popover-open')) list.hidePopover();
  if (list.parentElement !== host) {
    host.append(list);
    if (host !== document.body) host.addEventListener('close', () => showToasts(list), {once: true});
  }
  if (list.children.length) list.showPopover();
}

export function toast(message, kind = 'error') {
  const list = $('toasts');
  const close = () => { box.remove(); if (!list.children.length) list.hidePopover?.(); };
  const box = el('div', {class: `toast ${kind}`}, message, el('button', {type: 'button', onclick: close}, '閉じる'));
  list.append(box);
  showToasts(list);
  if (kind !== 'error') setTimeout(close, 5000);
}

// A voice's folder id ("261217-222448_あいさつ") as its title and when it was made.
export function voiceTitle(id) {
  const m = /^\d{2}(\d{2})(\d{2})-(\d{2})(\d{2})\d{2}_(.+)$/.exec(id);
  return m ? `${m[5]}（${Number(m[1])}/${Number(m[2])} ${m[3]}:${m[4]}）` : id;
}

// What the user typed or set for a character, kept in this browser across reloads.
export const kept = {
  get(name, key, fallback = null) {
    try { return JSON.parse(localStorage.getItem(`pelmora:${name}:${key}`)) ?? fallback; } catch (e) { return fallback; }
  },
  set(name, key, value) {
    try { localStorage.setItem(`pelmora:${name}:${key}`, JSON.stringify(value)); } catch (e) { /* storage full or off */ }
  },
};

// Runs an action from a control; its failure becomes a message.
export async function attempt(action) {
  try {
    return await action();
  } catch (e) {
    toast(e.message);
    return undefined;
  }
}

export function seconds(s) {
  s = Math.max(0, Math.round(s));
  return s >= 60 ? `${Math.floor(s / 60)}分${s % 60}秒` : `${s}秒`;
}
