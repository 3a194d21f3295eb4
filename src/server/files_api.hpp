#pragma once
// The small GET endpoints beside the WebSocket: the configured skills, the files the agent's latest run wrote
// (download, or inline for image previews), and the knowledge-base proxy. The file endpoint serves only files
// of the agent's own latest list, compared by canonical path, and its answers forbid a browser from sniffing a
// type or running what it shows (`nosniff` and a sandboxing Content-Security-Policy), because a generated file
// may well be HTML or SVG written by a model.
//
// What was written may have been replaced since (by the model's own shell commands, say): a file is opened once,
// by the path the agent recorded, walking it without following any link and without blocking, and served only
// when that is a regular file with one link that is still the entry its name shows; anything else (a link, a
// hard link, a FIFO, a device, a directory) answers 404 "file not found". The file is streamed in bounded pieces,
// never read whole. The list of files is read under its own short lock, so a download never waits for a run.
//
// The routes are added by add_content_routes (routes.hpp). Thread-safety: pure functions.

#include <string>
#include <string_view>

namespace pelmox {

// The inline `Content-Type` by the lower-cased extension (text after the last "."): the image types, else
// "application/octet-stream".
std::string inline_content_type(std::string_view file_name);

// `attachment; filename="…"` with `"` and `\` escaped inside the quotes; plain "attachment" when the name holds
// a byte that no header value may carry (control characters).
std::string attachment_disposition(std::string_view file_name);

// The headers that every /api/files answer carries.
inline constexpr const char* kFilesCsp = "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; sandbox";

}  // namespace pelmox
