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

# The web client: whichever of its six files exist in web/ when the build is configured (adding or removing one
# reconfigures, editing one rebuilds), in the order of the asset table. When web/node_modules holds the Markdown
# renderer and the HTML sanitiser (npm ci, scripts/install-deps.sh), both scripts are embedded with those bundles
# in front (web/bundle.cmake); without them the pages show answers as plain text.
function(pelmox_embed_web_client target)
  file(GLOB present CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
  set(vendor "")
  foreach(bundle marked/lib/marked.umd.js dompurify/dist/purify.min.js)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/node_modules/${bundle})
    list(APPEND vendor ${found})
  endforeach()
  list(LENGTH vendor vendor_count)
  list(JOIN vendor "|" vendor_joined)
  set(files "")
  foreach(name index.html style.css app.js mobile.html mobile.js mobile.css)
    set(file ${CMAKE_SOURCE_DIR}/web/${name})
    if(NOT file IN_LIST present)
      continue()
    endif()
    if(vendor_count EQUAL 2 AND name MATCHES "[.]js$")
      set(bundled ${CMAKE_BINARY_DIR}/generated/web/${name})
      add_custom_command(
        OUTPUT ${bundled}
        COMMAND ${CMAKE_COMMAND} -DOUT=${bundled} -DAPP=${file} -DVENDOR=${vendor_joined}
                -P ${CMAKE_SOURCE_DIR}/web/bundle.cmake
        DEPENDS ${file} ${vendor} ${CMAKE_SOURCE_DIR}/web/bundle.cmake
        COMMENT "Bundling ${name}"
        VERBATIM)
      set(file ${bundled})
    endif()
    list(APPEND files ${file})
  endforeach()
  pelmox_embed(${target} embedded_web_client ${files})
endfunction()
