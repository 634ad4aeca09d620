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
export function toast(message, kind = 'error') {
  const box = el('div', {class: `toast ${kind}`}, message,
    el('button', {type: 'button', onclick: () => box.remove()}, '閉じる'));
  $('toasts').append(box);
  if (kind !== 'error') setTimeout(() => box.remove(), 5000);
}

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
