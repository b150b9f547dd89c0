# Copies the built helper to OUT with its library search path set to its own
# directory: installed, it loads the engine that its installer put beside it,
# never one from the build tree it was linked in.
#   cmake -DIN=<built helper> -DOUT=<copy> -P load_engine_beside.cmake
file(COPY_FILE "${IN}" "${OUT}.tmp")
file(READ_ELF "${OUT}.tmp" RUNPATH runpath RPATH rpath)
if(runpath)
  file(RPATH_CHANGE FILE "${OUT}.tmp" OLD_RPATH "${runpath}" NEW_RPATH "$ORIGIN")
elseif(rpath)
  file(RPATH_CHANGE FILE "${OUT}.tmp" OLD_RPATH "${rpath}" NEW_RPATH "$ORIGIN")
else()
  # Linked without a search path (the engine found by the loader's own
  # configuration): nothing to point elsewhere.
  message(WARNING "${IN} has no library search path; installed, it loads the engine wherever the loader finds it")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
