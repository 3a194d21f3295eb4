// The `status` message: provider and autonomy menus, model, tool count, platform, knowledge-base address.

import { $, el } from '../shared/dom.js';
import { syncOptions } from '../shared/keyed.js';
import { readProviders } from '../shared/protocol.js';
import { str } from '../shared/text.js';
import { notice } from './notices.js';
import { S } from './state.js';

export function onStatus(m) {
  if (!Array.isArray(m.providers)) {
    // A progress notice in status form: show it, keep the menus as they are.
    const text = str(m.message || m.text || m.status);
    notice(text || '状态已更新');
    return;
  }
  ({ providers: S.providers, current: S.currentProvider } = readProviders(m));
  const sel = $('provider-select');
  syncOptions(sel, S.providers, S.currentProvider);
  sel.disabled = S.providers.length === 0;

  const level = str(m.autonomy);
  if (['supervised', 'autonomous', 'yolo'].includes(level)) {
    S.autonomy = level;
    $('autonomy-select').value = level;
  }
  $('model-label').textContent = str(m.model);
  $('model-label').title = '当前模型';

  const tools = Array.isArray(m.tools) ? m.tools.map(str) : [];
  const count = Number.isFinite(Number(m.tool_count)) ? Number(m.tool_count) : tools.length;
  const badge = $('tool-badge');
  badge.textContent = count + ' 个工具';
  badge.title = tools.join('\n');
  badge.hidden = false;

  S.platform = str(m.platform);

  const kbUrl = str(m.tovira_base_api);
  const kbInput = $('kb-url');
  if (!S.kbFilled && kbInput.value === '') {
    kbInput.value = kbUrl;
    S.kbFilled = true;
  }
  $('kb-state').textContent = kbUrl ? '已配置' : '未配置';
  $('kb-state').dataset.state = kbUrl ? 'on' : 'off';
}
