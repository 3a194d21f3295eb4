// The knowledge-base explorer ("资料库"): statistics, category tree, domains, paged documents and one document,
// through /api/kb/ with the token.

import { storedToken } from '../shared/auth.js';
import { $, el } from '../shared/dom.js';
import { fetchWithLimit } from '../shared/http.js';
import { isBlank, str } from '../shared/text.js';
import { closeSidebar } from './sidebar.js';

export const KB_PAGE = 40;
export const kb = { offset: 0, category: null, domain: null, q: '', count: 0, total: null };

export function kbUrl(path, params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params || {})) {
    if (v !== null && v !== undefined && v !== '') q.set(k, String(v));
  }
  const token = storedToken();
  if (token) q.set('token', token);
  const qs = q.toString();
  return '/api/kb/' + path + (qs ? '?' + qs : '');
}

export async function kbFetch(path, params) {
  let r;
  try {
    r = await fetchWithLimit(kbUrl(path, params));
  } catch (e) {
    return { ok: false, status: 0, text: '资料库请求失败，请重试' };
  }
  if (!r.ok) {
    let text = '';
    try {
      text = await r.text();
    } catch (e) {
      text = '';
    }
    return { ok: false, status: r.status, text: text || 'HTTP ' + r.status };
  }
  try {
    return { ok: true, json: await r.json() };
  } catch (e) {
    return { ok: false, status: r.status, text: '资料库返回的内容无法解析' };
  }
}

export function kbError(res) {
  const box = $('kb-error');
  box.textContent = res.text;
  box.hidden = false;
  if (res.status === 400 && res.text.includes('未配置')) $('kb-config').hidden = false;
}

export function firstArray(j, keys) {
  if (Array.isArray(j)) return j;
  if (!j || typeof j !== 'object') return [];
  for (const k of keys) {
    if (Array.isArray(j[k])) return j[k];
    if (j[k] && typeof j[k] === 'object') {
      const inner = firstArray(j[k], keys);
      if (inner.length) return inner;
    }
  }
  return [];
}

export function label(o, keys) {
  if (!o || typeof o !== 'object') return str(o);
  for (const k of keys) if (!isBlank(o[k])) return str(o[k]);
  return '';
}

export function renderKbStats(j) {
  const box = $('kb-stats');
  box.textContent = '';
  const src = j && typeof j === 'object' && j.data && typeof j.data === 'object' ? j.data : j;
  if (!src || typeof src !== 'object') return;
  const names = {
    documents: '文档', document_count: '文档', total_documents: '文档', docs: '文档',
    chunks: '片段', chunk_count: '片段', total_chunks: '片段',
    categories: '分类', category_count: '分类', domains: '领域', domain_count: '领域',
  };
  for (const [k, v] of Object.entries(src)) {
    if (typeof v !== 'number' && typeof v !== 'string') continue;
    box.appendChild(el('span', 'kb-stat', (names[k] || k) + ' ' + v));
  }
}

export function renderKbTree(nodes, parent, depth) {
  for (const n of nodes) {
    if (!n || typeof n !== 'object') continue;
    const li = el('li', 'kb-node');
    const id = n.id !== undefined ? str(n.id) : '';
    const b = el('button', 'kb-cat', label(n, ['name', 'title', 'label', 'path']) || id);
    b.type = 'button';
    b.dataset.depth = String(depth);
    const count = n.doc_count !== undefined ? n.doc_count : n.count;
    if (count !== undefined) b.appendChild(el('span', 'kb-count', str(count)));
    b.addEventListener('click', () => {
      kb.category = { id, name: b.firstChild.textContent };
      kb.offset = 0;
      loadKbDocs();
    });
    li.appendChild(b);
    const kids = firstArray(n, ['children', 'subcategories', 'items']);
    if (kids.length && depth < 8) {
      const ul = el('ul', 'kb-sub');
      renderKbTree(kids, ul, depth + 1);
      li.appendChild(ul);
    }
    parent.appendChild(li);
  }
}

export function renderKbDomains(list) {
  const box = $('kb-domains');
  box.textContent = '';
  for (const d of list) {
    const id = d && typeof d === 'object' ? str(d.id) : str(d);
    const name = label(d, ['name', 'title', 'label']) || id;
    const li = el('li');
    const b = el('button', 'kb-domain', name);
    b.type = 'button';
    b.addEventListener('click', () => {
      kb.domain = { id, name };
      kb.offset = 0;
      loadKbDocs();
    });
    li.appendChild(b);
    box.appendChild(li);
  }
  if (!list.length) box.appendChild(el('li', 'kb-empty', '无'));
}

export function renderKbFilter() {
  const box = $('kb-filter');
  box.textContent = '';
  const parts = [];
  if (kb.category) parts.push('分类：' + kb.category.name);
  if (kb.domain) parts.push('领域：' + kb.domain.name);
  if (kb.q) parts.push('搜索：' + kb.q);
  box.textContent = parts.length ? parts.join(' · ') : '全部文档';
}

export async function loadKbDocs() {
  $('kb-doc').hidden = true;
  $('kb-docs').hidden = false;
  renderKbFilter();
  const list = $('kb-docs');
  list.textContent = '';
  list.appendChild(el('li', 'kb-empty', '加载中…'));
  const params = { limit: KB_PAGE, offset: kb.offset };
  if (kb.category) params.category_id = kb.category.id;
  if (kb.domain) params.domain_id = kb.domain.id;
  if (kb.q) params.q = kb.q;
  const res = await kbFetch('docs', params);
  list.textContent = '';
  if (!res.ok) {
    kbError(res);
    updateKbPager();
    return;
  }
  const docs = firstArray(res.json, ['documents', 'items', 'docs', 'data', 'results']);
  const total = res.json && typeof res.json === 'object' ? Number(res.json.total ?? res.json.count) : NaN;
  kb.count = docs.length;
  kb.total = Number.isFinite(total) ? total : null;
  if (!docs.length) list.appendChild(el('li', 'kb-empty', '没有文档'));
  for (const d of docs) {
    const id = d && typeof d === 'object' ? str(d.id ?? d.doc_id) : str(d);
    const li = el('li');
    const b = el('button', 'kb-doc-item');
    b.type = 'button';
    b.appendChild(el('span', 'kb-doc-name', label(d, ['title', 'name', 'filename', 'doc_title', 'path']) || id));
    const meta = [];
    if (d && Array.isArray(d.category_path)) meta.push(d.category_path.map(str).join(' / '));
    const when = label(d, ['updated_at', 'created_at']);
    if (when) meta.push(when);
    if (meta.length) b.appendChild(el('span', 'kb-doc-sub', meta.join(' · ')));
    b.addEventListener('click', () => openKbDoc(id));
    li.appendChild(b);
    list.appendChild(li);
  }
  updateKbPager();
}

export function updateKbPager() {
  const page = Math.floor(kb.offset / KB_PAGE) + 1;
  $('kb-page').textContent = '第 ' + page + ' 页' + (kb.total !== null ? ' / 共 ' + kb.total + ' 篇' : '');
  $('kb-prev').disabled = kb.offset === 0;
  $('kb-next').disabled = kb.total !== null ? kb.offset + KB_PAGE >= kb.total : kb.count < KB_PAGE;
}

export async function openKbDoc(id) {
  if (!id) return;
  const res = await kbFetch('doc', { id });
  if (!res.ok) {
    kbError(res);
    return;
  }
  const j = res.json && typeof res.json === 'object' && res.json.data && typeof res.json.data === 'object'
    ? res.json.data : res.json;
  $('kb-docs').hidden = true;
  $('kb-doc').hidden = false;
  $('kb-doc-title').textContent = label(j, ['title', 'name', 'filename', 'path']) || id;
  const meta = $('kb-doc-meta');
  meta.textContent = '';
  if (j && typeof j === 'object') {
    for (const k of ['path', 'domain', 'created_at', 'updated_at']) {
      if (!isBlank(j[k]) && typeof j[k] !== 'object') meta.appendChild(el('span', 'kb-stat', k + ': ' + str(j[k])));
    }
    if (Array.isArray(j.category_path)) meta.appendChild(el('span', 'kb-stat', j.category_path.map(str).join(' / ')));
  }
  const text = j && typeof j === 'object' ? label(j, ['content', 'text', 'body', 'markdown']) : str(j);
  $('kb-doc-content').textContent = text || JSON.stringify(j, null, 2);
}

export async function openKb() {
  closeSidebar();
  const dialog = $('kb-dialog');
  if (!dialog.open) dialog.showModal();
  $('kb-error').hidden = true;
  $('kb-config').hidden = true;
  const [stats, tree, domains] = await Promise.all([kbFetch('stats'), kbFetch('tree'), kbFetch('domains')]);
  if (stats.ok) renderKbStats(stats.json);
  else kbError(stats);
  const treeBox = $('kb-tree');
  treeBox.textContent = '';
  if (tree.ok) renderKbTree(firstArray(tree.json, ['tree', 'categories', 'children', 'data', 'items']), treeBox, 0);
  if (!treeBox.children.length) treeBox.appendChild(el('li', 'kb-empty', '无'));
  renderKbDomains(domains.ok ? firstArray(domains.json, ['domains', 'items', 'data']) : []);
  if (stats.ok || tree.ok || domains.ok) loadKbDocs();
  else renderKbFilter();
}
