import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

const p = await import(new URL('../../../web/src/shared/protocol.js', import.meta.url));
const { readTask, readTaskList } = await import(new URL('../../../web/src/shared/tasks.js', import.meta.url));
const text = await import(new URL('../../../web/src/shared/text.js', import.meta.url));

describe('protocol names', () => {
  it('are the wire names, and run events are exactly the agent events of a run', () => {
    assert.deepEqual(Object.values(p.SEND).sort(), ['approve', 'chat', 'clear_context', 'get_status', 'list_dirs',
      'set_autonomy', 'set_model', 'set_provider', 'set_tovira', 'stop', 'task_create', 'task_delete', 'task_list',
      'task_rename', 'task_set_workspace', 'task_switch']);
    assert.deepEqual(Array.from(p.RUN_EVENTS).sort(), ['approval_request', 'content', 'done', 'files', 'loop_warning',
      'plan', 'reasoning_delta', 'retry', 'step_status', 'stopped', 'task_aborted', 'text_delta', 'thinking',
      'tool_call', 'tool_result', 'usage']);
    assert.ok(!p.RUN_EVENTS.has('error') && !p.RUN_EVENTS.has('info'), 'error and info may answer a request');
    assert.deepEqual(Object.values(p.REPLY).sort(), ['context_cleared', 'dir_list', 'status', 'task_created',
      'task_deleted', 'task_list', 'task_switched']);
    assert.ok(Object.isFrozen(p.SEND) && Object.isFrozen(p.EVENT) && Object.isFrozen(p.REPLY));
  });

  it('refusals of a request are told apart from run failures', () => {
    const refusals = ["Invalid message: missing field `type`", "Unknown task 'abc'", "Cannot delete task 'x': busy",
      "Cannot rename task 'x'", 'Task not found', 'no active task', "未知的模型服务 'x'"];
    const failures = ['LLM request failed: 500', 'Task not found in cache', 'tool failed: Unknown task',
      'Error: Invalid message: x', ''];
    for (const t of refusals) assert.equal(p.isRequestError(t), true, t);
    for (const t of failures) assert.equal(p.isRequestError(t), false, t);
  });

  it('a run opens with step 1 without reasoning', () => {
    const cases = [
      [{ type: 'thinking', iteration: 1 }, true],
      [{ type: 'thinking', iteration: '1', reasoning: '  ' }, true],
      [{ type: 'thinking', iteration: 1, reasoning: '想一想' }, false],
      [{ type: 'thinking', iteration: 2 }, false],
      [{ type: 'text_delta', iteration: 1 }, false],
    ];
    for (const [m, expected] of cases) assert.equal(p.opensRun(m), expected, JSON.stringify(m));
  });
});

describe('providers of a status', () => {
  it('names fall back to ids; the current one is the active one when listed, else the first', () => {
    const cases = [
      [{ providers: [{ id: 'a', name: 'A' }, { id: 'b' }], active_provider: 'b' }, ['a:A', 'b:b'], 'b'],
      [{ providers: [{ id: 'a', name: 'A' }, null, 'x'], active_provider: 'gone' }, ['a:A'], 'a'],
      [{ providers: [] }, [], ''],
      [{}, [], ''],
    ];
    for (const [m, list, current] of cases) {
      const got = p.readProviders(m);
      assert.deepEqual(got.providers.map((x) => x.id + ':' + x.name), list, JSON.stringify(m));
      assert.equal(got.current, current, JSON.stringify(m));
    }
  });
});

describe('task summaries', () => {
  it('read alike in the old form (every history) and the new one (only the active task carries it)', () => {
    const history = [{ role: 'user', content: 'hi' }];
    const tasks = readTaskList({
      tasks: [
        { id: 'a', name: 'A', created_at: 10, messages: 3, active: false, history: [] }, // new form, not active
        { id: 'b', name: 'B', created_at: 11, messages: 1, active: true, history },
        { id: 'c', name: 'C', created_at: 12, messages: 0, active: false, history: [] }, // empty task
        { id: 'd', name: 'D', created_at: 13, messages: 1, active: false, history }, // old form
        null, 'x', [1],
      ],
    });
    assert.deepEqual(tasks.map((t) => [t.id, t.active, t.historyKnown]),
      [['a', false, false], ['b', true, true], ['c', false, true], ['d', false, true]]);
    assert.deepEqual(readTaskList({}), []);
    const odd = readTask({ id: 7, name: null, created_at: 'x', messages: '2', active: 'true', workspace: 5 });
    assert.deepEqual(odd, { id: '7', name: '', created_at: 0, messages: 2, active: false, workspace: '5',
      history: [], historyKnown: false });
  });
});

describe('time texts', () => {
  it('relative times for the task list', () => {
    const now = Date.UTC(2026, 11, 13, 12, 0, 0);
    const s = now / 1000;
    for (const [at, expected] of [[s - 5, '刚刚'], [s + 30, '刚刚'], [s - 60, '1 分钟前'], [s - 3599, '59 分钟前'],
      [s - 3600, '1 小时前'], [s - 86400 * 2, '2 天前'], [0, '']]) {
      assert.equal(text.relativeTime(at, now), expected, String(at));
    }
    assert.match(text.relativeTime(s - 86400 * 40, now), /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);
  });
});
