/*
 * Builds tool definitions: an object schema whose properties are all strings, the "function"
 * wrapper around it, and string argument lookup.
 */
#include "tools/tool.hpp"

#include "utils/json_member.hpp"

namespace pelmox {

json string_params_schema(const std::vector<std::pair<std::string, std::string>>& params,
                          const std::vector<std::string>& required) {
  json properties = json::object();
  for (const auto& [name, description] : params) {
    // A repeated name keeps only its last description, and the given order is lost because objects
    // are written with keys sorted. Names in `required` are not checked against `params`.
    properties[name] = json{{"type", "string"}, {"description", description}};
  }
  json req = json::array();
  for (const auto& name : required) req.push_back(name);
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(req)}};
}

ApiTool make_definition(std::string name, std::string description, json parameters) {
  ApiTool tool;
  tool.type = "function";
  tool.function.name = std::move(name);
  tool.function.description = std::move(description);
  tool.function.parameters = std::move(parameters);
  return tool;
}

std::optional<std::string> string_arg(const json& args, const char* key) { return string_member(args, key); }

}  // namespace pelmox
