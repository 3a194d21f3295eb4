/*
 * Checks that index_task_file, which indexes a store's text without building any conversation,
 * accepts and rejects exactly the inputs that a full ordered_json parse followed by task_from_json
 * accepts. For each accepted input it also checks what was read of each task, and that each task's
 * own slice of text rebuilds the same task. One test feeds hand-made edge cases and another feeds
 * randomly damaged copies of a real store. The last test checks that TaskFileImage writes stored
 * slices verbatim, joins neighbouring stored tasks from the base text into one piece, and escapes
 * the active id.
 */
#include "memory/task_file.hpp"

#include <gtest/gtest.h>

#include <random>

namespace pelmox {
namespace {

// What loading accepted before tasks were kept as their text: the whole document parsed, its shape checked and
// every task built. The checker must agree with it on every input.
Result<std::vector<Task>> reference_load(const std::string& text, std::string& active) {
  // ordered_json keeps keys in document order, so serializations compared later do not depend on
  // key sorting.
  ordered_json doc;
  try {
    // Any syntax error, trailing garbage included, throws here, and the exception text becomes the
    // error.
    doc = ordered_json::parse(text);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  const ordered_json* a = nullptr;
  const ordered_json* ts = nullptr;
  if (doc.is_object()) {
    // The object form needs both keys. Any other keys are ignored.
    if (!doc.contains("active_task_id") || !doc.contains("tasks")) return Error("missing");
    a = &doc["active_task_id"];
    ts = &doc["tasks"];
  } else if (doc.is_array() && doc.size() == 2) {
    a = &doc[0];
    ts = &doc[1];
  } else {
    return Error("shape");
  }
  // A null active id or an object in place of the task list is rejected here, after the shape is
  // known.
  if (!a->is_string() || !ts->is_array()) return Error("types");
  active = a->get<std::string>();
  std::vector<Task> out;
  // The first task that fails to build rejects the whole document, not just that task.
  for (const auto& t : *ts) {
    auto task = task_from_json(t);
    if (!task) return task.error();
    out.push_back(std::move(task.value()));
  }
  return out;
}

// Compares the checker with the reference on one input; for an accepted one, also what it read of each task and
// that each task's text builds the same task.
void expect_agreement(const std::string& text) {
  std::string ref_active;
  const auto ref = reference_load(text, ref_active);
  // This is the checker under test. It must agree with the full parse above.
  const auto got = index_task_file(text);
  // Acceptance must match in both directions. Both error messages are printed only to help
  // diagnose a disagreement.
  ASSERT_EQ(got.ok(), ref.ok()) << "input: " << text << "\nchecker: " << (got ? "accepted" : got.error().message)
                                << "\nreference: " << (ref ? "accepted" : ref.error().message);
  // When both reject, the messages are not compared, because they come from different parsers.
  if (!got) return;
  EXPECT_EQ(got->active_id, ref_active) << text;
  ASSERT_EQ(got->tasks.size(), ref->size()) << text;
  for (std::size_t i = 0; i < ref->size(); ++i) {
    const StoredTask& st = got->tasks[i];
    const Task& want = (*ref)[i];
    EXPECT_EQ(st.id, want.id) << text;
    EXPECT_EQ(st.name, want.name) << text;
    EXPECT_EQ(st.created_at, want.created_at) << text;
    // The checker records only a count of messages, compared here with the built conversation's
    // length.
    EXPECT_EQ(st.messages, want.context.messages().size()) << text;
    EXPECT_EQ(st.workspace, want.workspace) << text;
    // offset and length locate the task's text inside the whole input, so parsing that slice alone
    // must succeed even though it was never parsed in isolation at load.
    const auto built = parse_task(std::string_view(text).substr(st.offset, st.length));
    ASSERT_TRUE(built) << text << "\n" << built.error().message;
    // Tasks are compared through their serialization, so every field counts, including timestamps
    // and max_tokens.
    EXPECT_EQ(serialize_task(*built), serialize_task(want)) << text;
  }
}

// Covers a non-ASCII name, escaped quotes and newlines, a tool call whose arguments are JSON
// inside a string, a tool reply, and a null workspace.
const std::string kTask1 =
    R"({"id":"t1","name":"甲任务","created_at":1700000000,"context":{"messages":[{"role":"system","content":"P"},)"
    R"({"role":"user","content":"hi\n\"q\""},{"role":"assistant","content":"ok","tool_calls":[{"id":"c1",)"
    R"("type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}}]},)"
    R"({"role":"tool","tool_call_id":"c1","content":"x"}],"timestamps":[1,2,3,4],"max_tokens":14000},)"
    R"("workspace":null})";
// Covers an empty conversation and a string workspace.
const std::string kTask2 =
    R"({"id":"t2","name":"second","created_at":5,"context":{"messages":[],"timestamps":[],"max_tokens":500},)"
    R"("workspace":"/w"})";
// A two-task store in object form whose active task is the second one.
const std::string kStore = R"({"active_task_id":"t2","tasks":[)" + kTask1 + "," + kTask2 + "]}";

// Wraps one task in an otherwise minimal store, so only that task decides acceptance.
std::string with_task(const std::string& task) { return R"({"active_task_id":"","tasks":[)" + task + "]}"; }
// Wraps one message in a minimal task, so only that message decides acceptance.
std::string with_message(const std::string& message) {
  return with_task(R"({"id":"a","name":"n","created_at":1,"context":{"messages":[)" + message + "]}}");
}

TEST(TaskFileCheck, AgreesWithParsingOnEdgeCases) {
  // The groups cover outer shape, surrounding white space and BOM, trailing bytes and NULs,
  // duplicate keys, string escapes and UTF-8, number syntax, task field types and duplicates, and
  // message shapes per role.
  const std::string cases[] = {
      kStore,
      " \r\n\t" + kStore + "\n ",
      "\xEF\xBB\xBF" + kStore,
      "[\"t2\",[" + kTask1 + "]]",
      "[\"t2\",[" + kTask1 + "],1]",
      "[\"t2\"]",
      "[]",
      "{}",
      "",
      "   ",
      "\"just text\"",
      "42",
      "null",
      kStore + "x",
      kStore + "{}",
      kStore + std::string(1, '\0'),
      kStore + std::string(1, '\0') + "anything",
      kStore.substr(0, 40) + std::string(1, '\0') + kStore.substr(40),
      R"({"active_task_id":"","tasks":[]})",
      R"({"active_task_id":"","tasks":[],"tasks":{}})",
      R"({"active_task_id":"","tasks":{},"tasks":[]})",
      R"({"active_task_id":3,"tasks":[],"active_task_id":"z"})",
      R"({"active_task_id":"a\u00e9\ud83d\ude00","tasks":[]})",
      R"({"active_task_id":"\ud83d","tasks":[]})",
      R"({"active_task_id":"\ude00","tasks":[]})",
      R"({"active_task_id":"\ud83d\u0041","tasks":[]})",
      R"({"active_task_id":"\x","tasks":[]})",
      R"({"active_task_id":"\u12","tasks":[]})",
      "{\"active_task_id\":\"tab\there\",\"tasks\":[]}",
      "{\"active_task_id\":\"\x7f\",\"tasks\":[]}",
      "{\"active_task_id\":\"\xc3\",\"tasks\":[]}",
      "{\"active_task_id\":\"\xed\xa0\x80\",\"tasks\":[]}",
      R"({"active_task_id":"","tasks":[],"other":[1,-0,0.5,-1.5e+3,1E2,{"x":[true,false,null]}]})",
      R"({"active_task_id":"","tasks":[],"other":[1e308,-1.5e-400,123456789012345678901234]})",
      R"({"active_task_id":"","tasks":[],"other":-1.5e+368})",
      R"({"active_task_id":"","tasks":[],"other":)" + std::string(400, '9') + "}",
      R"({"active_task_id":"","tasks":[],"other":01})",
      R"({"active_task_id":"","tasks":[],"other":1.})",
      R"({"active_task_id":"","tasks":[],"other":.5})",
      R"({"active_task_id":"","tasks":[],"other":-})",
      R"({"active_task_id":"","tasks":[],"other":1e})",
      R"({"active_task_id":"","tasks":[],"other":+1})",
      R"({"active_task_id":"","tasks":[],"other":tru})",
      R"({"active_task_id":"","tasks":[],"other":nul})",
      R"({"active_task_id":"","tasks":[],"other":truex})",
      R"({"active_task_id":"","tasks":[],"other":[1,]})",
      R"({"active_task_id":"","tasks":[],"other":[1 2]})",
      R"({"active_task_id":"","tasks":[],"other":{"a" 1}})",
      R"({"active_task_id":"","tasks":[],"other":{"a":1,}})",
      R"({"active_task_id":"","tasks":[],"other":{1:1}})",
      R"({"active_task_id":"","tasks":[],"other":{"a":1})",
      R"({"active_task_id":"","tasks":[],"other":"\u0000"})",
      R"({"active_task_id":"","tasks":[],"\u0074asks":{}})",
      R"({"active_task_id":"","\u0074asks":[]})",
      R"({"active_task_id":"","tasks":[],"bad\q":1})",
      with_task(R"({"id":"a","name":"n","created_at":1,"context":{"messages":[]}})"),
      with_task(R"({"id":"a","name":"n","created_at":1,"context":{"messages":[]},"workspace":null})"),
      with_task(R"({"id":"a","name":"n","created_at":1,"context":{"messages":[]},"workspace":3})"),
      with_task(R"({"id":"a","name":"n","created_at":1,"context":{"messages":[]},"workspace":3,"workspace":"/w"})"),
      with_task(R"({"id":"a","name":"n","created_at":1,"context":{"messages":[]},"workspace":"/w","workspace":3})"),
      with_task(R"({"id":"a","name":"n","created_at":-1,"context":{"messages":[]}})"),
      with_task(R"({"id":"a","name":"n","created_at":-0,"context":{"messages":[]}})"),
      with_task(R"({"id":"a","name":"n","created_at":1.0,"context":{"messages":[]}})"),
      with_task(R"({"id":"a","name":"n","created_at":1e3,"context":{"messages":[]}})"),
      with_task(R"({"id":"a","name":"n","created_at":18446744073709551615,"context":{"messages":[]}})"),
      with_task(R"({"id":"a","name":"n","created_at":18446744073709551616,"context":{"messages":[]}})"),
      with_task(R"({"id":"a","name":"n","created_at":"1","context":{"messages":[]}})"),
      with_task(R"({"id":"a","name":"n","context":{"messages":[]}})"),
      with_task(R"({"id":"a","created_at":1,"context":{"messages":[]}})"),
      with_task(R"({"name":"n","created_at":1,"context":{"messages":[]}})"),
      with_task(R"({"id":7,"name":"n","created_at":1,"context":{"messages":[]}})"),
      with_task(R"({"id":"a","name":null,"created_at":1,"context":{"messages":[]}})"),
      with_task(R"({"id":"a","name":"n","created_at":1})"),
      with_task(R"({"id":"a","name":"n","created_at":1,"context":[]})"),
      with_task(R"({"id":"a","name":"n","created_at":1,"context":{}})"),
      with_task(R"({"id":"a","name":"n","created_at":1,"context":{"messages":{}}})"),
      with_task(R"({"id":"a","name":"n","created_at":1,"context":{"messages":null}})"),
      with_task(R"({"id":"a","name":"n","created_at":1,"context":{"messages":[],"timestamps":null}})"),
      with_task(R"({"id":"a","name":"n","created_at":1,"context":{"messages":[],"timestamps":[1,-2]}})"),
      with_task(R"({"id":"a","name":"n","created_at":1,"context":{"messages":[],"timestamps":{}}})"),
      with_task(R"({"id":"a","name":"n","created_at":1,"context":{"messages":[],"max_tokens":null}})"),
      with_task(R"({"id":"a","name":"n","created_at":1,"context":{"messages":[],"max_tokens":-5}})"),
      with_task(R"({"id":"a","name":"n","created_at":1,"context":{"messages":[],"max_tokens":2.5}})"),
      with_task(R"({"id":"a","name":"n","created_at":1,"context":{"messages":[],"max_tokens":"9"}})"),
      with_task(R"({"id":"a","name":"n","created_at":1,"context":{"messages":[]},"context":{"messages":3}})"),
      with_task(R"({"id":"a","name":"n","created_at":1,"context":{"messages":3},"context":{"messages":[]}})"),
      with_task(R"({"id":"a","name":"n","created_at":1,"context":{"messages":[],"extra":{"deep":[[[]]]}}})"),
      with_task(R"({"id":"a\"b","name":"\u540d","created_at":1,"context":{"messages":[]},"workspace":"C:\\x"})"),
      // A string value followed by a colon: skipping it must not take it for the next key.
      with_task(
          R"({"id":"a","name":"n","created_at":1,"context":{"messages":[]},"workspace":"/x":5},"workspace":"/w"})"),
      with_task("[]"),
      with_task("null"),
      with_message(R"({"role":"user","content":"x"})"),
      with_message(R"({"content":"x","role":"user"})"),
      with_message(R"({"role":"user"})"),
      with_message(R"({"role":"user","content":null})"),
      with_message(R"({"role":"system","content":5})"),
      with_message(R"({"role":"tool","content":"x"})"),
      with_message(R"({"role":"tool","content":"x","tool_call_id":"c"})"),
      with_message(R"({"role":"tool","tool_call_id":"c"})"),
      with_message(R"({"role":"assistant"})"),
      with_message(R"({"role":"assistant","content":null,"tool_calls":null,"reasoning_content":null})"),
      with_message(R"({"role":"assistant","content":1})"),
      with_message(R"({"role":"assistant","reasoning_content":[]})"),
      with_message(R"({"role":"assistant","tool_calls":{}})"),
      with_message(R"({"role":"assistant","tool_calls":[]})"),
      with_message(R"({"role":"assistant","tool_calls":[1]})"),
      with_message(
          R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]})"),
      with_message(R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f"}}]})"),
      with_message(
          R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":{}}}]})"),
      with_message(R"({"role":"assistant","tool_calls":[{"id":"c","type":"function"}]})"),
      with_message(R"({"role":"assistant","tool_calls":[{"id":"c","function":{"name":"f","arguments":""}}]})"),
      with_message(R"({"role":"assistant","tool_calls":[{"id":"c","type":"function","function":"f"}]})"),
      with_message(R"({"role":"assistant","tool_calls":[{"type":"function","function":{"name":"f","arguments":""}}]})"),
      with_message(R"({"role":"assistant","tool_calls":[1],"tool_calls":null})"),
      with_message(R"({"role":"user","content":"x","role":"robot"})"),
      with_message(R"({"role":"robot","content":"x","role":"user"})"),
      with_message(R"({"role":"\u0075ser","content":"x"})"),
      with_message(R"({"role":5,"content":"x"})"),
      with_message(R"({"content":"x"})"),
      with_message(R"(["user","x"])"),
      with_message(R"("user")"),
  };
  // Each case stops at its first disagreement, because the helper's ASSERTs return from it.
  for (const auto& text : cases) expect_agreement(text);
}

TEST(TaskFileCheck, AgreesWithParsingOnRandomDamage) {
  // Every single-byte change of a real store, of the kinds that break JSON or its shape.
  const std::string alphabet = "{}[]\",:\\0123456789-.eEtrufalsn \n\x01\x80\xff";
  // A fixed seed keeps every run's inputs the same, so a failure reproduces.
  std::mt19937 rng(20261213);
  for (int round = 0; round < 2000; ++round) {
    std::string text = kStore;
    const int edits = 1 + static_cast<int>(rng() % 2);
    for (int e = 0; e < edits; ++e) {
      // The position is taken in the current text. kStore is long enough that at most two
      // deletions can never empty it.
      const std::size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      // Replace, insert or delete, chosen about equally often.
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.insert(at, 1, c); break;
        default: text.erase(at, 1); break;
      }
    }
    expect_agreement(text);
    // A fatal failure inside the helper only returns from the helper, so the loop stops here
    // instead of reporting the same fault thousands of times.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(TaskFileImage, StoredTasksGoOutAsTheirTextAndNeighboursAsOnePiece) {
  // The image refers back into this shared text, so stored slices must point into it.
  auto base = std::make_shared<const std::string>(kStore);
  const auto index = index_task_file(*base);
  ASSERT_TRUE(index) << index.error().message;
  ASSERT_EQ(index->tasks.size(), 2u);
  const auto text = [&](std::size_t i) {
    return std::string_view(*base).substr(index->tasks[i].offset, index->tasks[i].length);
  };
  // Each slice runs exactly from a task's opening brace to its closing brace, with no separating
  // comma.
  EXPECT_EQ(text(0), kTask1);
  EXPECT_EQ(text(1), kTask2);

  // The same active id and the same order reproduce the loaded text byte for byte.
  TaskFileImage same("t2", base);
  same.add_stored(text(0));
  same.add_stored(text(1));
  same.finish();
  EXPECT_EQ(same.joined(), kStore);
  // Head, both tasks in one piece, tail.
  EXPECT_EQ(same.pieces().size(), 3u);

  // An active id containing quotes must be escaped when the head is written.
  TaskFileImage changed("\"quoted\"", base);
  changed.add_stored(text(1));
  // New task text is placed verbatim, and the commas between tasks come from the image.
  changed.add_new(R"({"id":"new"})");
  changed.add_stored(text(0));
  changed.finish();
  EXPECT_EQ(changed.joined(),
            R"({"active_task_id":"\"quoted\"","tasks":[)" + kTask2 + R"(,{"id":"new"},)" + kTask1 + "]}");
  // size() must equal the joined length, so the total can be known without joining.
  EXPECT_EQ(changed.size(), changed.joined().size());

  // With no base text and no tasks, the image still forms a complete, minimal store.
  TaskFileImage empty("", nullptr);
  empty.finish();
  EXPECT_EQ(empty.joined(), R"({"active_task_id":"","tasks":[]})");
}

}  // namespace
}  // namespace pelmox
