/*
 * Implements the two knowledge-base tools and the text form of a category tree. Each tool's
 * execute first awaits a read lease from the shared KbSlot. With an empty slot it answers with the
 * not-configured text. Otherwise it awaits the leased client's ask or categories call while the
 * lease is still held, so a replacement of the client waits for it. Service failures come back as
 * tagged text with no data, which leaves an empty query as the only Error. render_category_tree
 * also supplies the categories tool's text.
 */
#include "tools/tovira/tovira_tools.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "utils/text.hpp"

namespace pelmox {
namespace {

// Returned as a successful text result, not an Error, and the tests compare it character for
// character.
constexpr const char* kNotConfigured =
    "[tovira 未配置] 请在知识库面板配置 base_api，或设置 [tovira] base_api 后重启。";
constexpr const char* kEmptyQuery = "tovira_ask: 'query' 不能为空";
constexpr const char* kUnnamed = "(未命名)";
// Used when top_k is absent or not a non-negative integer; the client clamps whatever is sent, so
// 0 goes out as 1.
constexpr std::uint64_t kDefaultTopK = 5;

// A non-negative integer argument; anything else (absent, negative, fractional, text) is none.
std::optional<std::uint64_t> count_of(const json& v) {
  // Both forms are needed: a literal parsed from JSON is stored unsigned, while a C++ int such as
  // json(2) is stored signed; -3, 2.5, "7" and null all fall through to none.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Null for a non-object, so arguments that are not an object behave like an empty argument list.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Answers a question through the service, rendering the answer with numbered sources for the model
// and the raw answer plus full hits as data.
class ToviraAskTool final : public Tool {
 public:
  explicit ToviraAskTool(KbSlotPtr slot) : slot_(std::move(slot)) {}

  std::string name() const override { return "tovira_ask"; }

  ApiTool definition() const override {
    json schema = {{"type", "object"},
                   {"properties",
                    {{"query", {{"type", "string"}, {"description", "要问知识库的问题或内容主题"}}},
                     {"top_k", {{"type", "integer"}, {"description", "引用条数 1-20，默认 5"}}}}},
                   {"required", json::array({"query"})}};
    return make_definition(
        "tovira_ask",
        "向知识库（tovira）发起 RAG 问答：服务端基于库内资料生成答案并逐条标注来源（引用 [n]）。"
        "适合内容生成类任务——写报告、做总结、需要知识库内容支撑的问答。参数 query 为问题/内容主题；"
        "top_k 为引用条数（1-20，默认 5）。返回 answer 与溯源 sources。",
        std::move(schema));
  }

  // The lease lives until co_return, so the read lock covers the whole ask, including the network
  // wait.
  awaitable<Result<ToolOutput>> execute(json args) override {
    auto leasing = slot_->lease();
    KbSlot::Lease lease = co_await std::move(leasing);
    if (!lease.client()) co_return ToolOutput{kNotConfigured, std::nullopt};
    // A missing or non-string query ends up empty here, and so does one of only spaces; "  年度报告  "
    // is sent trimmed.
    const std::string query(trim(string_arg(args, "query").value_or("")));
    // Checked after the lease, so with an empty slot even an empty query gets the not-configured
    // text rather than this error.
    if (query.empty()) co_return Error(kEmptyQuery);
    std::uint64_t top_k = kDefaultTopK;
    if (const json* k = member(args, "top_k"))
      if (auto n = count_of(*k)) top_k = *n;

    // top_k is passed unclamped; the client raises 0 to 1 and caps large values, so 40 is sent as
    // 20 in the tests.
    auto asking = lease.client()->ask(query, top_k);
    auto answer = co_await std::move(asking);
    // A failed ask is a result, not an error, so the model can say so or carry on; no data
    // accompanies it.
    if (!answer) co_return ToolOutput{"[tovira_ask 失败] " + answer.error().message, std::nullopt};

    std::string text = answer->answer;
    json sources = json::array();
    // The heading only appears when there is at least one source; an answer "only" with no sources
    // renders as exactly "only".
    if (!answer->sources.empty()) text += "\n\n[溯源]";
    for (std::size_t i = 0; i < answer->sources.size(); ++i) {
      const KbHit& s = answer->sources[i];
      // Numbering from 1 matches the [n] citations in the answer; a float score of 0.855 prints as
      // 0.86.
      text += fmt::format("\n[{}] {}（{}）score={:.2f}", i + 1, s.doc_title, s.doc_path, s.score);
      sources.push_back(s.to_json());
    }
    // The data keeps the answer without the source block, and each hit in full through to_json.
    json data = {{"answer", answer->answer}, {"sources", std::move(sources)}};
    co_return ToolOutput{std::move(text), std::move(data)};
  }

 private:
  KbSlotPtr slot_;
};

class ToviraCategoriesTool final : public Tool {
 public:
  explicit ToviraCategoriesTool(KbSlotPtr slot) : slot_(std::move(slot)) {}

  std::string name() const override { return "tovira_categories"; }

  ApiTool definition() const override {
    json schema = {{"type", "object"}, {"properties", json::object()}};
    return make_definition("tovira_categories",
                           "获取知识库（tovira）的三级分类树。用于内容生成类任务时对齐知识库的分类体系 "
                           "（如写报告时按库内分类组织内容）。无参数。",
                           std::move(schema));
  }

  // Same lease pattern as tovira_ask; the arguments are ignored.
  awaitable<Result<ToolOutput>> execute(json) override {
    auto leasing = slot_->lease();
    KbSlot::Lease lease = co_await std::move(leasing);
    if (!lease.client()) co_return ToolOutput{kNotConfigured, std::nullopt};
    auto fetching = lease.client()->categories();
    auto tree = co_await std::move(fetching);
    if (!tree) co_return ToolOutput{"[tovira_categories 失败] " + tree.error().message, std::nullopt};
    std::string text = render_category_tree(*tree);
    // The data is the whole parsed response, even when the text is the empty-library line.
    co_return ToolOutput{std::move(text), std::move(*tree)};
  }

 private:
  KbSlotPtr slot_;
};

}  // namespace

ToolPtr make_tovira_ask_tool(KbSlotPtr slot) { return std::make_shared<ToviraAskTool>(std::move(slot)); }
ToolPtr make_tovira_categories_tool(KbSlotPtr slot) {
  return std::make_shared<ToviraCategoriesTool>(std::move(slot));
}

// Both tools share one slot, so a single replace changes the service for both.
void register_tovira_tools(ToolRegistry& registry, const KbSlotPtr& slot) {
  registry.register_tool(make_tovira_ask_tool(slot));
  registry.register_tool(make_tovira_categories_tool(slot));
}

// Walks a tree of unknown shape iteratively, tolerating nodes and members of the wrong type.
std::string render_category_tree(const json& response) {
  const json* top = nullptr;
  // Either a bare array, or the first member among tree, categories and data, in that order, whose
  // value is an array; {"tree":{"x":1},"categories":[...]} uses categories.
  if (response.is_array()) {
    top = &response;
  } else {
    for (const char* key : {"tree", "categories", "data"}) {
      const json* v = member(response, key);
      if (v && v->is_array()) {
        top = v;
        break;
      }
    }
  }
  // An empty first array ends the search, so {"tree":[],"categories":[...]} still gives the
  // empty-library text.
  if (!top || top->empty()) return "（知识库暂无分类）";

  std::string out = "[知识库分类体系]\n";
  // Depth first with a stack of its own: a tree from outside may be nested deeper than the call stack allows.
  std::vector<std::pair<const json*, std::size_t>> pending;
  // Pushed in reverse so that popping from the back yields the top-level nodes in their original
  // order.
  for (auto it = top->rbegin(); it != top->rend(); ++it) pending.emplace_back(&*it, 0);
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    out.append(2 * depth, ' ');
    // A non-object node, such as a number or a nested array, prints as unnamed and contributes no
    // children.
    if (!node->is_object()) {
      out += kUnnamed;
      out += '\n';
      continue;
    }
    const json* name = member(*node, "name");
    // title is read only when name is absent; a non-string name gives the unnamed text even if a
    // title exists.
    if (!name) name = member(*node, "title");
    out += name && name->is_string() ? name->get_ref<const std::string&>() : std::string(kUnnamed);
    std::uint64_t count = 0;
    if (const json* c = member(*node, "doc_count"))
      if (auto n = count_of(*c)) count = *n;
    // Zero is omitted, and so are counts that count_of rejects; -1, "4" and 2.5 all print as a
    // bare name.
    if (count != 0) out += fmt::format(" ({})", count);
    out += '\n';
    const json* children = member(*node, "children");
    // subs is consulted only when children is absent; a non-array children with a subs array
    // yields no child lines.
    if (!children) children = member(*node, "subs");
    // Children are pushed in reverse at depth + 1, so they print right after their parent and
    // before its later siblings.
    if (children && children->is_array())
      for (auto it = children->rbegin(); it != children->rend(); ++it) pending.emplace_back(&*it, depth + 1);
  }
  return out;
}

}  // namespace pelmox
