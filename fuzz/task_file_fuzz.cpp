// The task file as a crash, an older version or a hand edit may have left it. On any bytes:
//   - the checker, which reads the file without building it, accepts exactly what building it accepts (the file
//     parsed as a document whose tasks all convert), so no usable file is moved aside and no unusable one kept;
//   - checking in place (a buffer with room to read ahead, as the file reader leaves it) agrees with checking a copy;
//   - where the checker accepts, the store loads the file, builds every task, and what it writes back is accepted
//     again with the same tasks, both with every task built and with every task left as stored.
// Any difference aborts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "fuzz_input.hpp"
#include "memory/task_file.hpp"
#include "memory/task_store.hpp"
#include "utils/log.hpp"

namespace {

using namespace pelmox;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// What building the file accepts: a document {active_task_id, tasks} or [active_task_id, tasks] whose tasks all
// convert.
bool builds(const std::string& text) {
  ordered_json doc;
  try {
    doc = ordered_json::parse(text);
  } catch (const std::exception&) {
    return false;
  }
  const ordered_json* active = nullptr;
  const ordered_json* tasks = nullptr;
  if (doc.is_object()) {
    if (auto it = doc.find("active_task_id"); it != doc.end()) active = &*it;
    if (auto it = doc.find("tasks"); it != doc.end()) tasks = &*it;
  } else if (doc.is_array() && doc.size() == 2) {
    active = &doc[0];
    tasks = &doc[1];
  }
  if (!active || !tasks || !active->is_string() || !tasks->is_array()) return false;
  for (const auto& t : *tasks) {
    if (!task_from_json(t)) return false;
  }
  return true;
}

// The index without where each task lies, and with a listed-twice task kept once (the first), as the store does.
struct Summary {
  std::string active_id;
  std::vector<std::tuple<std::string, std::string, std::uint64_t, std::size_t, std::optional<std::string>>> tasks;
  bool operator==(const Summary&) const = default;
};

Summary summary(const TaskFileIndex& index) {
  Summary s{index.active_id, {}};
  std::set<std::string> seen;
  for (const StoredTask& t : index.tasks) {
    if (seen.insert(t.id).second) s.tasks.emplace_back(t.id, t.name, t.created_at, t.messages, t.workspace);
  }
  return s;
}

const std::string& scratch_file() {
  static const std::string path = [] {
    std::string dir = "/tmp/task_file_fuzz.XXXXXX";
    check(::mkdtemp(dir.data()) != nullptr);
    return dir + "/tasks.json";
  }();
  static const bool cleaned_at_exit = [] {
    std::atexit([] {
      std::remove(path.c_str());
      std::remove(path.substr(0, path.rfind('/')).c_str());
    });
    return true;
  }();
  (void)cleaned_at_exit;
  return path;
}

void write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  check(out.good());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    logger("memory").set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  const std::string text(fuzz::as_text(data, size));
  const auto index = index_task_file(text);
  check(index.ok() == builds(text));
  std::string roomy;
  roomy.reserve(text.size() + 256);
  roomy = text;
  const auto in_place = index_task_file(roomy);
  check(in_place.ok() == index.ok());
  if (!index) return 0;
  const Summary before = summary(*index);
  check(summary(*in_place) == before);

  const std::string& path = scratch_file();
  write(path, text);
  for (const bool build_all : {true, false}) {
    TaskStore store(path);
    store.load();
    check(store.active_id() == before.active_id && store.order().size() == before.tasks.size());
    if (build_all) {
      for (const auto& id : store.order()) check(store.find(id) != nullptr);
    }
    const auto again = index_task_file(store.serialize());
    check(again.ok() && summary(*again) == before);
  }
  return 0;
}
