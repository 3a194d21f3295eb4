// The built-in demo: a sample run with every kind of block, made here without the service, to check the
// rendering.

import { commitStreams } from '../shared/stream.js';
import { addApproval } from './approvals.js';
import { applyRunEvent, RunView } from './run_view.js';

// A sample run with every kind of block, made here without the service, to check the rendering.
export function runDemo(target) {
  const view = new RunView(target, { local: true });
  const events = [
    { type: 'thinking', iteration: 1 },
    { type: 'reasoning_delta', delta: '用户想看所有块的样子。' },
    { type: 'reasoning_delta', delta: '先列计划，再调用工具。' },
    { type: 'plan', steps: ['查看工作目录', '写一份示例报告', '总结结果'] },
    { type: 'text_delta', delta: '我先看看工作目录里有什么。' },
    { type: 'step_status', label: 'list_directory', status: 'running' },
    { type: 'tool_call', name: 'list_directory', args: '{"path": "."}' },
    { type: 'tool_result', name: 'list_directory', result: 'notes.txt\nreport/\n<script>alert(1)</script>.md', success: true },
    { type: 'step_status', label: 'list_directory', status: 'done' },
    { type: 'usage', prompt_tokens: 1200, completion_tokens: 85, total_tokens: 1285 },
    { type: 'thinking', iteration: 2 },
    { type: 'retry', stage: 'llm', attempt: 1, max: 3, reason: '示例：连接超时' },
    { type: 'retry', stage: 'tovira', attempt: 1, max: 2, reason: '示例：知识库暂时不可用' },
    { type: 'text_delta', delta: '现在写入报告。' },
    { type: 'step_status', label: 'write_file', status: 'running' },
    { type: 'tool_call', name: 'write_file', args: '{"path": "report/示例报告.md", "content": "# 示例"}' },
    { type: 'tool_result', name: 'write_file', result: 'Wrote 8 bytes to report/示例报告.md', success: true },
    { type: 'step_status', label: 'write_file', status: 'done' },
    { type: 'thinking', iteration: 3 },
    { type: 'tool_result', name: 'run_command', result: 'Denied by user', success: false },
    { type: 'step_status', label: 'run_command', status: 'error', detail: 'denied by user' },
    { type: 'loop_warning', message: '同一个调用重复出现，已跳过', repeated_count: 3 },
    { type: 'tool_call', name: 'read_file', args: '{"path": "missing.txt"}' },
    { type: 'tool_result', name: 'read_file', result: 'Error: file not found', success: false },
    { type: 'thinking', iteration: 4, reasoning: '信息足够了，可以回答。' },
    { type: 'text_delta', delta: '## 结果\n\n' },
    { type: 'text_delta', delta: '报告已写好。' },
    { type: 'content', text: '## 结果\n\n报告已写好，包含：\n\n- **目录概览**\n- 一张表格\n\n| 项目 | 状态 |\n|---|---|\n| 目录 | ✅ |\n| 报告 | ✅ |\n\n```sh\ncat report/示例报告.md\n```\n\n<img src=x onerror="alert(1)"> 这段 HTML 会被清理。' },
    { type: 'files', paths: ['/tmp/pelmox-demo/report/示例报告.md'] },
    { type: 'done' },
  ];
  for (const ev of events) applyRunEvent(view, ev);
  view.systemLine('上下文已压缩：示例摘要');
  addApproval({ id: 'demo', tool_name: 'run_command', args: '{"command": "ls -la"}',
    reason: 'This tool can modify your system. Approve to proceed.' }, true);

  const failed = new RunView(target, { local: true });
  for (const ev of [{ type: 'thinking', iteration: 1 }, { type: 'error', message: '示例：模型调用失败' },
    { type: 'files', paths: [] }, { type: 'done' }]) applyRunEvent(failed, ev);
  const stopped = new RunView(target, { local: true });
  for (const ev of [{ type: 'thinking', iteration: 1 }, { type: 'text_delta', delta: '正在处理…' },
    { type: 'stopped' }, { type: 'files', paths: [] }, { type: 'done' }]) applyRunEvent(stopped, ev);
  commitStreams();
}
