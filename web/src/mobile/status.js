// The status drawer: provider and model choice, autonomy, and what the service reports about itself.

import { $, el } from '../shared/dom.js';
import { syncOptions } from '../shared/keyed.js';
import { readProviders, SEND } from '../shared/protocol.js';
import { str } from '../shared/text.js';
import { toast } from './chat.js';
import { send } from './link.js';
import { S } from './state.js';

export const statusState = {};

export function onStatus(m) {
  if (!Array.isArray(m.providers)) {
    toast(str(m.message || m.text || m.status) || '状态已更新');
    return;
  }
  ({ providers: S.providers, current: S.currentProvider } = readProviders(m));
  const sel = $('provider-select');
  syncOptions(sel, S.providers, S.currentProvider);
  if (['supervised', 'autonomous', 'yolo'].includes(str(m.autonomy))) $('autonomy-select').value = m.autonomy;
  Object.assign(statusState, {
    model: str(m.model),
    provider: (S.providers.find((p) => p.id === S.currentProvider) || { name: '' }).name,
    tools: (Number(m.tool_count) || 0) + ' 个工具',
    kb: str(m.tovira_base_api) ? '已配置' : '未配置',
    tasks: String(Number(m.task_count) || 0),
  });
  const dl = $('status-info');
  dl.textContent = '';
  const rows = [['模型服务', statusState.provider], ['模型', statusState.model], ['工具', statusState.tools],
    ['知识库', statusState.kb], ['任务数', statusState.tasks]];
  for (const [k, v] of rows) dl.append(el('dt', null, k), el('dd', null, v));
}

export function applySelection() {
  const id = $('provider-select').value;
  if (id) send({ type: SEND.SET_PROVIDER, name: id });
  const model = $('model-input').value.trim();
  if (model) send({ type: SEND.SET_MODEL, model });
}
