# Build step for the web client's scripts:
#   cmake -DOUT=<file> [-DAPP=<app.js or mobile.js>] -DVENDOR=<bundle|bundle...> -P web/bundle.cmake
# writes the vendor browser bundles (Markdown renderer, HTML sanitiser), then the client script, into one file
# (without APP: the bundles alone, which the service puts in front of a script overridden from web/),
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
if(APP)
  file(READ "${APP}" app)
  string(APPEND text "${app}")
endif()
file(WRITE "${OUT}.tmp" "${text}")
file(RENAME "${OUT}.tmp" "${OUT}")
