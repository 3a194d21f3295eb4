# Files compiled into a program. A build step writes one C++ source per table: an `.incbin` of each file and its
# SHA-256 in a comment, so the object is rebuilt whenever a file's content changes (and a compiler cache keyed on
# the source text cannot hand back a stale object). No tool beyond CMake and the assembler is needed.
#
# In a CMakeLists:  include(src/server/embed.cmake)
#                   pelmox_embed(<target> <function name> <files...>)
# defines `std::span<const pelmox::EmbeddedFile> pelmox::<function name>()` (server/embedded.hpp) in <target>,
# listing the files by their base names in the order given.

if(CMAKE_SCRIPT_MODE_FILE)
  # Build-step mode: cmake -DOUT=<source> -DFUNC=<name> -DFILES=<a|b|...> -P embed.cmake
  string(REPLACE "|" ";" files "${FILES}")
  set(text "// Generated at build time by src/server/embed.cmake from the files listed below.\n")
  string(APPEND text "#include \"server/embedded.hpp\"\n\n")
  string(APPEND text "#if defined(__APPLE__)\n#define PELMOX_EMBED_SYM(s) \"_\" s\n")
  string(APPEND text "#define PELMOX_EMBED_SECTION \".const\\n\"\n#define PELMOX_EMBED_END \".text\\n\"\n")
  string(APPEND text "#else\n#define PELMOX_EMBED_SYM(s) s\n")
  string(APPEND text "#define PELMOX_EMBED_SECTION \".section .rodata\\n\"\n#define PELMOX_EMBED_END \".previous\\n\"\n")
  string(APPEND text "#endif\n\n")
  set(entries "")
  set(index 0)
  foreach(file IN LISTS files)
    if(file STREQUAL "")
      continue()
    endif()
    file(SHA256 "${file}" digest)
    get_filename_component(name "${file}" NAME)
    set(sym "pelmox_embed_${FUNC}_${index}")
    string(APPEND text "// ${name}: sha256 ${digest}\n")
    string(APPEND text "asm(PELMOX_EMBED_SECTION \".balign 16\\n\"\n")
    string(APPEND text "    \".globl \" PELMOX_EMBED_SYM(\"${sym}\") \"\\n\"\n")
    string(APPEND text "    PELMOX_EMBED_SYM(\"${sym}\") \":\\n\"\n")
    string(APPEND text "    \".incbin \\\"${file}\\\"\\n\"\n")
    string(APPEND text "    \".globl \" PELMOX_EMBED_SYM(\"${sym}_end\") \"\\n\"\n")
    string(APPEND text "    PELMOX_EMBED_SYM(\"${sym}_end\") \":\\n\" PELMOX_EMBED_END);\n")
    string(APPEND text "extern \"C\" const char ${sym}[];\nextern \"C\" const char ${sym}_end[];\n\n")
    string(APPEND entries "      {\"${name}\", {${sym}, static_cast<std::size_t>(${sym}_end - ${sym})}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND text "namespace pelmox {\n\nstd::span<const EmbeddedFile> ${FUNC}() {\n")
  if(index EQUAL 0)
    string(APPEND text "  return {};\n")
  else()
    string(APPEND text "  static const EmbeddedFile files[] = {\n${entries}  };\n  return files;\n")
  endif()
  string(APPEND text "}\n\n}  // namespace pelmox\n")
  file(WRITE "${OUT}" "${text}")
  return()
endif()

set(PELMOX_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(pelmox_embed target func)
  set(files ${ARGN})
  list(JOIN files "|" joined)
  set(out ${CMAKE_BINARY_DIR}/generated/${func}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFUNC=${func} -DFILES=${joined} -P ${PELMOX_EMBED_SCRIPT}
    DEPENDS ${files} ${PELMOX_EMBED_SCRIPT}
    COMMENT "Embedding ${func}"
    VERBATIM)
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS "${files}")
  target_sources(${target} PRIVATE ${out})
endfunction()

# The web client: web/build.mjs bundles the ES modules under web/src/ (with the Markdown renderer and the HTML
# sanitiser from web/node_modules, installed by scripts/install-deps.sh) into the six served files, written into
# the build directory and embedded from there. It runs again whenever a file under web/src/, the build script or
# the lockfile changes. Nothing is written into web/ itself: a file there named like a served one would be taken
# for a disk override.
function(pelmox_embed_web_client target)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/src/*)
  set(out ${CMAKE_BINARY_DIR}/generated/web)
  set(files "")
  foreach(name index.html style.css app.js mobile.html mobile.js mobile.css)
    list(APPEND files ${out}/${name})
  endforeach()
  find_program(PELMOX_NODE node)
  if(PELMOX_NODE)
    set(bundle_command ${PELMOX_NODE} ${CMAKE_SOURCE_DIR}/web/build.mjs ${out})
  else()
    set(bundle_command ${CMAKE_COMMAND} -E echo "web client: Node.js is needed to bundle web/src; run scripts/install-deps.sh"
        COMMAND ${CMAKE_COMMAND} -E false)
  endif()
  add_custom_command(
    OUTPUT ${files}
    COMMAND ${bundle_command}
    DEPENDS ${sources} ${CMAKE_SOURCE_DIR}/web/build.mjs ${CMAKE_SOURCE_DIR}/web/package-lock.json
    COMMENT "Bundling the web client"
    VERBATIM)
  pelmox_embed(${target} embedded_web_client ${files})
endfunction()
