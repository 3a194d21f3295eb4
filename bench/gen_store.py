#!/usr/bin/env python3
"""Writes a task file of the size a long-time user reaches: TASKS tasks of about SIZE_MB / TASKS each, with the
mix of messages a real history holds (user requests, assistant turns calling tools, tool results with quotes,
line breaks and Chinese text), written compactly as Pelmox writes it. The last task is the active one.

Usage: gen_store.py OUT [--tasks 100] [--mb 50] [--seed 1]
"""
import argparse
import json
import random

WORDS = ["the", "file", "report", "分析", "数据", "结果", "config", "error", "line", "\"quoted\"", "path/to/x",
         "表格", "summary", "tab\there", "done.", "下一步", "value=42", "{json}", "\\backslash", "\n"]


def text(rng, n):
    out, size = [], 0
    while size < n:
        w = rng.choice(WORDS)
        out.append(w)
        size += len(w.encode()) + 1
    return " ".join(out)


def task(rng, i, target_bytes, budget):
    messages = [{"role": "system", "content": "You are Pelmox, a local workflow agent. " + text(rng, 2000)}]
    timestamps = [1760000000 + i * 1000]
    size = 2500
    k = 0
    while size < target_bytes:
        k += 1
        call_id = f"call_{i}_{k}"
        user = {"role": "user", "content": text(rng, rng.randint(50, 400))}
        turn = {"role": "assistant", "content": text(rng, rng.randint(20, 200)),
                "tool_calls": [{"id": call_id, "type": "function",
                                "function": {"name": "read_file",
                                             "arguments": json.dumps({"path": f"/home/u/work/{i}/{k}.txt"})}}]}
        result = {"role": "tool", "tool_call_id": call_id, "content": text(rng, rng.randint(1000, 7900))}
        answer = {"role": "assistant", "content": text(rng, rng.randint(100, 800))}
        for m in (user, turn, result, answer):
            messages.append(m)
            timestamps.append(timestamps[-1] + rng.randint(1, 30))
            size += len(json.dumps(m, ensure_ascii=False, separators=(",", ":")).encode()) + 12
    return {"id": f"00000000-0000-4000-8000-{i:012d}", "name": f"任务 {i}: " + text(rng, 30).replace("\n", " "),
            "created_at": 1760000000 + i * 1000,
            "context": {"messages": messages, "timestamps": timestamps, "max_tokens": budget},
            "workspace": f"/home/u/.pelmox/2026-01-{i % 28 + 1:02d}"}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--tasks", type=int, default=100)
    p.add_argument("--mb", type=float, default=50)
    p.add_argument("--seed", type=int, default=1)
    a = p.parse_args()
    rng = random.Random(a.seed)
    per_task = int(a.mb * 1000 * 1000 / a.tasks)
    tasks = [task(rng, i, per_task, 128000) for i in range(a.tasks)]
    doc = {"active_task_id": tasks[-1]["id"], "tasks": tasks}
    with open(a.out, "w", encoding="utf-8") as f:
        f.write(json.dumps(doc, ensure_ascii=False, separators=(",", ":")))


if __name__ == "__main__":
    main()
