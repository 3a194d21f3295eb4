// The approval banner: a card per waiting tool call, answered here or settled by another tab.

import { $, el } from '../shared/dom.js';
import { SEND } from '../shared/protocol.js';
import { isBlank, str } from '../shared/text.js';
import { send } from './link.js';

export function addApproval(m, local) {
  const box = $('approvals');
  const card = el('div', 'approval');
  card.setAttribute('role', 'alert');
  card.dataset.tool = str(m.tool_name);
  const title = el('div', 'approval-title');
  title.append(el('span', null, '🔐 需要批准：'), el('strong', null, str(m.tool_name)));
  card.appendChild(title);
  if (!isBlank(m.args)) card.appendChild(el('pre', 'approval-args', str(m.args)));
  if (!isBlank(m.reason)) card.appendChild(el('div', 'approval-reason', str(m.reason)));
  const actions = el('div', 'approval-actions');
  const yes = el('button', 'primary-btn', '批准');
  yes.type = 'button';
  const no = el('button', 'danger-btn', '拒绝');
  no.type = 'button';
  const answer = (approved) => {
    if (!local) send({ type: SEND.APPROVE, id: str(m.id), approved });
    card.remove();
    $('input').focus();
  };
  yes.addEventListener('click', () => answer(true));
  no.addEventListener('click', () => answer(false));
  actions.append(yes, no);
  card.appendChild(actions);
  box.appendChild(card);
}

// Another tab may answer first: the call's status then shows that it is no longer waiting.
export function settleApproval(toolName) {
  for (const card of $('approvals').children) {
    if (card.dataset.tool === str(toolName)) {
      card.remove();
      return;
    }
  }
}

export function clearApprovals() {
  $('approvals').textContent = '';
}
