/*
 * Implements TaskStore: tasks keyed by id, their order, and the active id, loaded from one file
 * and written back through a TaskFileImage. load only indexes the file, so each Entry holds either
 * a built Task or a StoredTask pointing into the shared loaded text. materialize builds a task on
 * its first lookup and applies the budget if one was set. Each method that changes a task, the
 * active id or the list ends in persist, which hands off to the change listener when one is set
 * and otherwise writes the image atomically. title_from_message turns a first message into a task
 * name.
 */
#include "memory/task_store.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "utils/atomic_file.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "utils/uuid.hpp"

namespace pelmox {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnnamedTask = "未命名任务";
constexpr const char* kNewTask = "新任务";
constexpr const char* kNewConversation = "新对话";
constexpr const char* kEllipsis = "…";
// ensure_active titles are cut shorter than the default of 40 characters.
constexpr std::size_t kActiveTitleChars = 24;

}  // namespace

std::string title_from_message(const std::string& message, std::size_t max_chars) {
  // Invalid bytes are replaced first, so the per-character walk below always sees whole UTF-8
  // characters.
  const std::string text = lossy_utf8(message);
  std::string out;
  std::size_t chars = 0;
  std::size_t cut = std::string::npos;  // byte length after `max_chars` characters
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const Utf8Char c = utf8_char_at(text, i);
    i += c.len;
    // A white-space run only sets a flag, and only when something is already in out. So leading
    // white space is dropped, and trailing white space never appears because the space is written
    // only before the next visible character.
    if (is_white_space(c.cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      // The collapsed space counts as a character. If it is the max_chars-th one, the cut falls
      // after the space, so a title can end in a space before the ellipsis.
      if (++chars == max_chars) cut = out.size();
      pending_space = false;
    }
    out.append(text, start, i - start);
    // Worked example: in "abcdefghij klmnopqrstu vwxyz" with 24 characters, the first word plus a
    // space is 11 characters, the second word brings the count to 22, the space makes 23 and "v"
    // makes 24, so cut is set there. Because more characters follow, the result is "abcdefghij
    // klmnopqrstu v…".
    if (++chars == max_chars) cut = out.size();
  }
  // An empty or all-white-space message gives kNewConversation.
  if (out.empty()) return kNewConversation;
  // Exactly max_chars characters are kept whole. The cut and ellipsis apply only when at least one
  // more character followed. cut stays npos only when max_chars is zero.
  if (chars > max_chars) {
    out.resize(cut == std::string::npos ? 0 : cut);
    out += kEllipsis;
  }
  return out;
}

TaskStore::TaskStore(std::string path) : path_(std::move(path)) {}

// budget_set_ records that a budget was chosen, so tasks built later take it instead of their
// stored max_tokens.
void TaskStore::set_budget(std::uint64_t n) {
  budget_ = n;
  budget_set_ = true;
  bool changed = false;
  for (auto& [id, entry] : tasks_) {
    // Stored tasks are left untouched, so they do not count as a change and are still written back
    // as stored.
    if (!entry.task) continue;  // a stored task gets the budget when it is first used
    ContextManager& context = entry.task->context;
    const auto before = context.messages().size();
    // The store persists only if some built task's budget differed or pruning removed messages.
    if (context.max_tokens() != n) changed = true;
    context.set_max_tokens(n);
    context.prune();
    if (context.messages().size() != before) changed = true;
  }
  if (changed) persist();
}

void TaskStore::load() {
  // Everything is reset first, so every early return below leaves an empty store.
  tasks_.clear();
  order_.clear();
  active_id_.clear();
  file_.reset();

  std::error_code ec;
  // A missing file is a normal first run and logs nothing. Other status errors fall through, and
  // the read reports them.
  if (path_.empty() || fs::status(path_, ec).type() == fs::file_type::not_found) return;

  auto text = read_task_file(path_);
  // A read failure takes the same path as corrupt content: it is logged, moved aside, and the
  // store starts empty.
  Result<TaskFileIndex> index = text ? index_task_file(text.value()) : Result<TaskFileIndex>(text.error());
  if (!index) {
    logger("memory").debug("task state {} rejected: {}", path_, index.error().message);
    // Moved aside, never overwritten: the next persist must not destroy what could not be read.
    std::string backup = fmt::format("{}.bak-{}", path_, unix_now_secs());
    // If a backup with that name exists, suffixes .1, .2 and so on are tried, so a second failure
    // in the same second keeps the first backup.
    for (int k = 1; fs::exists(backup, ec) && k < 1000; ++k) {
      backup = fmt::format("{}.bak-{}.{}", path_, unix_now_secs(), k);
    }
    // Whether or not the rename works, the store stays empty. Only the warning differs.
    fs::rename(path_, backup, ec);
    if (ec) {
      logger("memory").warn("task state unreadable and could not be backed up to {}: {}", backup, ec.message());
    } else {
      logger("memory").warn("task state unreadable — backed up to {}", backup);
    }
    return;
  }

  // Shared with every image built later, so stored slices stay valid after this store reloads or
  // is destroyed.
  file_ = std::make_shared<const std::string>(std::move(text.value()));
  active_id_ = std::move(index->active_id);
  for (auto& stored : index->tasks) {
    // A repeated id keeps the first occurrence. The later one is left out of order_ and so is
    // dropped from the next write.
    if (tasks_.count(stored.id) != 0) {
      logger("memory").warn("task state lists task {} twice; keeping the first", stored.id);
      continue;
    }
    order_.push_back(stored.id);
    std::string id = stored.id;
    tasks_.emplace(std::move(id), Entry{std::nullopt, std::move(stored)});
  }
}

// Valid only for entries that came from load, where file_ is set and offset and length were taken
// from that same text.
std::string_view TaskStore::stored_text(const Entry& entry) const {
  return std::string_view(*file_).substr(entry.stored.offset, entry.stored.length);
}

Task* TaskStore::materialize(Entry& entry) const {
  // The function is const but builds into tasks_, which is mutable.
  if (entry.task) return &*entry.task;
  auto task = parse_task(stored_text(entry));
  if (!task) {
    // The whole file was checked at load, so this is a fault of ours; the task stays as stored, never lost.
    logger("memory").error("stored task {} could not be read: {}", entry.stored.id, task.error().message);
    // The entry stays unbuilt, so image() still writes its stored text. Callers of find see null,
    // as for a missing task.
    return nullptr;
  }
  // Without set_budget, a task keeps the max_tokens it was stored with.
  if (budget_set_) {
    task->context.set_max_tokens(budget_);
    task->context.prune();
  }
  entry.task = std::move(task.value());
  return &*entry.task;
}

TaskFileImage TaskStore::image() const {
  TaskFileImage image(active_id_, file_);
  // Tasks are written in order_. A built task is serialized again even if only looked up, while an
  // unbuilt one goes out as its original slice.
  for (const auto& id : order_) {
    const Entry& entry = tasks_.at(id);
    if (entry.task) {
      image.add_new(serialize_task(*entry.task));
    } else {
      image.add_stored(stored_text(entry));
    }
  }
  image.finish();
  return image;
}

void TaskStore::persist() {
  if (path_.empty()) return;
  // With a listener, writing happens elsewhere, and this call only signals it.
  if (on_change_) {
    on_change_();
    return;
  }
  write_now();
}

void TaskStore::write_now() {
  const TaskFileImage text = image();
  // The pieces are passed as they are, so the stored slices are written straight from the loaded
  // text. A failure is only logged and the in-memory state stays.
  const Status st = write_file_atomic(path_, text.pieces());
  if (!st) logger("memory").warn("persist task state failed: {}", st.error().message);
}

void TaskStore::ensure_system_prompt(Task& task) {
  // The prompt is pushed only into an empty conversation and only when one is configured.
  if (task.context.messages().empty() && !system_prompt_.empty()) task.context.push(SystemMessage{system_prompt_});
}

std::string TaskStore::create_task(std::optional<std::string> id, const std::string& name,
                                   std::optional<std::string> workspace) {
  // An empty id would read as "no active task", and a taken one would overwrite that task's conversation.
  std::string tid;
  // A caller's id is used only when it is non-empty and not taken.
  if (id && !id->empty() && tasks_.count(*id) == 0) tid = std::move(*id);
  // A fresh UUID is drawn again on the unlikely chance it collides.
  while (tid.empty() || tasks_.count(tid) != 0) {
    auto fresh = new_uuid_v4();
    if (!fresh) {
      logger("memory").error("no task created: {}", fresh.error().message);
      // Nothing has been inserted yet, so failing here leaves the store unchanged.
      return {};
    }
    tid = std::move(fresh.value());
  }

  Task t;
  t.id = tid;
  const std::string_view trimmed = trim(name);
  t.name = trimmed.empty() ? std::string(kUnnamedTask) : std::string(trimmed);
  t.created_at = unix_now_secs();
  // The current budget_ applies, which is the default when set_budget was never called.
  t.context = ContextManager(budget_);
  if (workspace && !is_blank(*workspace)) {
    t.workspace = std::string(trim(*workspace));
  } else if (const auto home = home_dir(); home && !home->empty()) {
    t.workspace = (fs::path(*home) / ".pelmox" / local_date()).string();
  }
  // The path is copied before t moves into the map, for the directory creation after persisting.
  const std::optional<std::string> dir = t.workspace;

  auto [it, inserted] = tasks_.emplace(tid, Entry{std::move(t), StoredTask{}});
  order_.push_back(tid);
  active_id_ = tid;
  ensure_system_prompt(*it->second.task);
  // The task is saved before its directory is made, so a directory failure never loses the task.
  persist();

  if (dir) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    // create_directories reports success for an existing path, so this check catches a plain file
    // already there.
    if (!ec && !fs::is_directory(*dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) logger("memory").warn("failed to create default workspace dir {}: {}", *dir, ec.message());
  }
  return tid;
}

std::string TaskStore::get_or_create(const std::string& task_id, const std::string& message) {
  // An empty id means whatever task is active, created if there is none.
  if (task_id.empty()) return ensure_active(message);
  if (tasks_.count(task_id) != 0) {
    Task* t = find(task_id);
    // Only the two default names are replaced, so a task takes its title from the first non-blank
    // message after creation and keeps it afterwards.
    if (t != nullptr && (t->name == kNewTask || t->name == kUnnamedTask) && !is_blank(message)) {
      t->name = title_from_message(message);
      persist();
    }
    return task_id;
  }
  // An unknown id that is non-empty and free is kept by create_task, so the client's id survives
  // and that task becomes active.
  return create_task(task_id, title_from_message(message), std::nullopt);
}

std::string TaskStore::ensure_active(const std::string& fallback_title_source) {
  // An active id whose task was removed counts as no active task.
  if (!active_id_.empty() && tasks_.count(active_id_) != 0) return active_id_;
  return create_task(std::nullopt, title_from_message(fallback_title_source, kActiveTitleChars), std::nullopt);
}

bool TaskStore::switch_to(const std::string& id) {
  if (tasks_.count(id) == 0) return false;
  // The store persists even when the id was already active.
  active_id_ = id;
  persist();
  return true;
}

bool TaskStore::rename(const std::string& id, const std::string& name) {
  Task* t = find(id);
  if (t == nullptr) return false;
  // The name is stored as given, without the trimming create_task applies.
  t->name = name;
  persist();
  return true;
}

bool TaskStore::remove(const std::string& id) {
  if (tasks_.erase(id) == 0) return false;
  std::erase(order_, id);
  // The active task falls back to the last one in order. For example, with a, b and c, removing an
  // active a makes c active.
  if (active_id_ == id) active_id_ = order_.empty() ? std::string() : order_.back();
  persist();
  return true;
}

bool TaskStore::set_workspace(const std::optional<std::string>& workspace) {
  // Only the active task's workspace can be set. Blank or none clears it.
  Task* t = active_id_.empty() ? nullptr : find(active_id_);
  if (t == nullptr) return false;
  if (workspace && !is_blank(*workspace)) {
    t->workspace = std::string(trim(*workspace));
  } else {
    t->workspace.reset();
  }
  persist();
  return true;
}

bool TaskStore::clear(const std::string& id) {
  Task* t = find(id);
  if (t == nullptr) return false;
  // After clearing, the prompt goes back in so the conversation starts the same way a new one
  // does.
  t->context.clear();
  ensure_system_prompt(*t);
  persist();
  return true;
}

Task* TaskStore::find(const std::string& id) {
  const auto it = tasks_.find(id);
  // A lookup builds a stored task, so merely finding a task makes it written as serialized from
  // then on.
  return it == tasks_.end() ? nullptr : materialize(it->second);
}

const Task* TaskStore::find(const std::string& id) const {
  const auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : materialize(it->second);
}

json TaskStore::summaries() const {
  json out = json::array();
  for (const auto& id : order_) {
    Entry& entry = tasks_.at(id);
    const bool active = id == active_id_;
    // The list goes to every open page after every change; histories of tasks not shown would make it as large
    // as the whole store. A page opening a task switches to it and gets that history with the next list.
    const Task* t = active ? materialize(entry) : (entry.task ? &*entry.task : nullptr);
    json s = json::object();
    s["active"] = active;
    if (t != nullptr) {
      s["created_at"] = t->created_at;
      // Only the active task carries its history. The others send an empty array.
      s["history"] = active ? history_view(t->context) : json::array();
      s["id"] = t->id;
      s["messages"] = t->context.messages().size();
      s["name"] = t->name;
      s["workspace"] = t->workspace ? json(*t->workspace) : json(nullptr);
    } else {
      const StoredTask& st = entry.stored;
      s["created_at"] = st.created_at;
      s["history"] = json::array();
      s["id"] = st.id;
      // The count read at load, so an unbuilt task still shows its true message count.
      s["messages"] = st.messages;
      s["name"] = st.name;
      s["workspace"] = st.workspace ? json(*st.workspace) : json(nullptr);
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace pelmox
