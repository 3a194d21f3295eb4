# Build step for the web client's scripts:
#   cmake -DOUT=<file> -DAPP=<app.js or mobile.js> -DVENDOR=<bundle|bundle...> -P web/bundle.cmake
# writes the vendor browser bundles (Markdown renderer, HTML sanitiser), then the client script, into one file,
# so the page loads them from its own script route and needs no other. The bundles' source-map comments are
# dropped: they would name files the service does not serve.

string(REPLACE "|" ";" vendor_files "${VENDOR}")
set(text "")
foreach(file IN LISTS vendor_files)
  if(file STREQUAL "")
    continue()
  endif()
  file(READ "${file}" part)
  string(REGEX REPLACE "\n//# sourceMappingURL=[^\n]*" "\n" part "${part}")
  # A bundle that ends without a line break or semicolon must not run into the next one.
  string(APPEND text "${part}\n;\n")
endforeach()
# The seam the service looks for when a script is overridden from web/: what stands before it stays in front of
# the override (src/server/assets.hpp, kBundleSeam, holds the same text).
if(NOT text STREQUAL "")
  string(APPEND text "/* pelmox: the client script follows */\n")
endif()
file(READ "${APP}" app)
string(APPEND text "${app}")
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
