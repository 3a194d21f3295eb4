#pragma once
// Named conversations with their own workspaces, the active one, and their persistence in one JSON file
// (".pelmox_tasks.json" in the working directory) rewritten atomically after every change: at once when the store
// stands alone, by its owner's background writer when it has one (see ConversationStore).
//
// A loaded store keeps each task as its stored text until the task is first used: loading checks the whole file
// but builds no conversation, the task list reads only the summary fields, and a task nobody used is written
// back exactly as it was stored. The configured budget reaches a stored task when it is first used.
//
// Thread-safety: none of its own. Its owner holds one lock around each operation and never across a wait.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory/context_manager.hpp"
#include "memory/task_file.hpp"

namespace pelmox {

// The title a message gives a task: white space collapsed, "新对话" when empty, cut to `max_chars` characters
// followed by "…".
std::string title_from_message(const std::string& message, std::size_t max_chars = 40);

class TaskStore {
 public:
  // An empty path: the store lives in memory only; load and persist do nothing.
  explicit TaskStore(std::string path = ".pelmox_tasks.json");

  // Put at the start of every new or cleared conversation.
  void set_system_prompt(std::string prompt) { system_prompt_ = std::move(prompt); }
  const std::string& system_prompt() const { return system_prompt_; }
  // The budget new conversations get. Once set it is also every task's budget: applied now (with pruning) to
  // the tasks in use, and to a stored task when it is first used.
  void set_budget(std::uint64_t n);
  std::uint64_t budget() const { return budget_; }

  // Reads the file, replacing what the store held. A missing file gives an empty store; an unreadable or
  // corrupt one is renamed to "<path>.bak-<seconds>" and the store starts empty.
  void load();
  // Reports a change. Without a listener the file is rewritten atomically at once (a failure is logged and the
  // in-memory store kept); with one, the listener is told and the writing is its affair.
  void persist();
  // Called by persist() instead of writing; runs under the owner's lock, so it must not wait.
  void set_change_listener(std::function<void()> listener) { on_change_ = std::move(listener); }
  const std::string& path() const { return path_; }

  // Adds a task and makes it active; returns its id. A new UUID is used when `id` is none, empty or already
  // taken. Name trimmed ("未命名任务" when blank); workspace trimmed, else ~/.pelmox/<local date>, and that
  // directory is created (a failure is logged; the task keeps the workspace). Returns the empty id, creating
  // nothing, only when the system's entropy source fails (logged).
  std::string create_task(std::optional<std::string> id, const std::string& name, std::optional<std::string> workspace);
  std::string get_or_create(const std::string& task_id, const std::string& message);
  std::string ensure_active(const std::string& fallback_title_source);

  bool switch_to(const std::string& id);
  bool rename(const std::string& id, const std::string& name);
  bool remove(const std::string& id);
  bool set_workspace(const std::optional<std::string>& workspace);
  // Empties the task's conversation and puts the system prompt back; false when the task does not exist.
  bool clear(const std::string& id);

  // The task, built from its stored text if this is its first use; null when there is no such task.
  Task* find(const std::string& id);
  const Task* find(const std::string& id) const;
  const std::string& active_id() const { return active_id_; }
  const std::vector<std::string>& order() const { return order_; }
  // One summary per task in store order; only the active task's carries its history, the others an empty one.
  json summaries() const;

  // The file's text as it would be written now (untouched tasks as their stored text).
  TaskFileImage image() const;
  std::string serialize() const { return image().joined(); }

 private:
  struct Entry {
    std::optional<Task> task;  // built: written from here
    StoredTask stored;         // while not built: where its text lies in `file_`, and its summary
  };

  Task* materialize(Entry& entry) const;
  std::string_view stored_text(const Entry& entry) const;
  void ensure_system_prompt(Task& task);
  void write_now();

  std::string path_;
  std::string system_prompt_;
  std::uint64_t budget_ = kDefaultContextBudget;
  bool budget_set_ = false;
  // Lookups build tasks on first use, so even a const lookup changes the entry.
  mutable std::map<std::string, Entry> tasks_;
  std::vector<std::string> order_;
  std::string active_id_;
  std::shared_ptr<const std::string> file_;  // the loaded text the stored tasks lie in
  std::function<void()> on_change_;
};

}  // namespace pelmox
