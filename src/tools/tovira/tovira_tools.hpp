#pragma once
// The two knowledge-base tools the model may call: tovira_ask (a question answered by the service from its
// library, with numbered sources) and tovira_categories (the library's category tree as indented text).
//
// Both take their client from the knowledge-base slot at each call and hold the slot's read lock for the call,
// so a change of address in the workbench applies to the next call and waits for the ones running. Only an
// empty query fails a call; an empty slot, an unreachable service or an unreadable answer come back as text
// beginning with a bracketed tag, so the model can explain the situation or go on without the knowledge base.
//
// Thread-safety: the tools are stateless apart from the shared slot; calls may run concurrently.

#include "tools/registry.hpp"
#include "tovira/kb_slot.hpp"

namespace pelmox {

ToolPtr make_tovira_ask_tool(KbSlotPtr slot);
ToolPtr make_tovira_categories_tool(KbSlotPtr slot);

// Registers both tools.
void register_tovira_tools(ToolRegistry& registry, const KbSlotPtr& slot);

// The text of tovira_categories for one response of the category tree: the heading and one line per node,
// depth first, two spaces of indent per level, " (n)" after a name whose doc_count is not 0; the empty-library
// text when no list of top-level categories is found or it is empty.
std::string render_category_tree(const nlohmann::json& response);

}  // namespace pelmox
