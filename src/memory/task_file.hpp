#pragma once
// The task file's text: read once, checked whole without building the conversations it holds, and written back
// with the tasks nobody touched copied as they were stored.
//
// Checking accepts exactly the documents that parsing every task would accept (JSON grammar, UTF-8, the shape of
// the state, of each task, its context and every message), so a file the store cannot use is still found at
// start and moved aside; but only the summary fields of each task are decoded, and a conversation is built when
// its task is first used.
//
// Thread-safety: pure functions; a TaskFileImage is not changed once built and may be written from any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/context_manager.hpp"
#include "utils/result.hpp"

namespace pelmox {

struct Task {
  std::string id;
  std::string name;
  std::uint64_t created_at = 0;
  ContextManager context;
  std::optional<std::string> workspace;
};

// One task of a checked file: where its text lies and what the task list shows of it.
struct StoredTask {
  std::size_t offset = 0;  // of its object in the file text
  std::size_t length = 0;
  std::string id;
  std::string name;
  std::uint64_t created_at = 0;
  std::size_t messages = 0;
  std::optional<std::string> workspace;
};

struct TaskFileIndex {
  std::string active_id;
  std::vector<StoredTask> tasks;  // in file order, duplicates included
};

// Reads the whole file into a buffer with room for the checker's look-ahead. Files over 256 MiB are refused.
Result<std::string> read_task_file(const std::string& path);

// Checks the text of a task file and indexes its tasks; the error says what is wrong. Text with spare capacity
// for the look-ahead (as read_task_file leaves it) is checked in place, other text is copied first.
Result<TaskFileIndex> index_task_file(const std::string& text);

// Builds one task from its stored text, or from its parsed JSON.
Result<Task> parse_task(std::string_view text);
Result<Task> task_from_json(const ordered_json& j);

// A task as one compact JSON object, members in file order.
std::string serialize_task(const Task& task);

// The file's text as a sequence of pieces, made under the store lock and written without it: stored tasks are
// views into the loaded text, which the image keeps alive; tasks built since are their new text.
class TaskFileImage {
 public:
  TaskFileImage(const std::string& active_id, std::shared_ptr<const std::string> base);

  // `text` must lie in the base text.
  void add_stored(std::string_view text);
  void add_new(std::string text);
  // After the last task.
  void finish();

  const std::vector<std::string_view>& pieces() const { return pieces_; }
  std::size_t size() const;
  std::string joined() const;

 private:
  void append_owned(std::string text);

  std::shared_ptr<const std::string> base_;
  std::deque<std::string> owned_;  // a deque: adding never moves the text earlier pieces point into
  std::vector<std::string_view> pieces_;
  std::size_t tasks_ = 0;
  bool last_stored_ = false;
};

}  // namespace pelmox
