# Copies the built helper to OUT with its library search path set to the
# installed helper folder, /usr/libexec/quorvelin, by its absolute path:
# installed, it loads the engine its installer put there, never one from the
# build tree it was linked in. Not "$ORIGIN": the loader ignores that in
# secure-execution mode (real and effective user differ), so a helper started
# that way would die in the loader (exit 127) instead of refusing the start.
#   cmake -DIN=<built helper> -DOUT=<copy> -P load_installed_engine.cmake
set(installed_folder "/usr/libexec/quorvelin")
file(COPY_FILE "${IN}" "${OUT}.tmp")
file(READ_ELF "${OUT}.tmp" RUNPATH runpath RPATH rpath)
if(runpath)
  file(RPATH_CHANGE FILE "${OUT}.tmp" OLD_RPATH "${runpath}" NEW_RPATH "${installed_folder}")
elseif(rpath)
  file(RPATH_CHANGE FILE "${OUT}.tmp" OLD_RPATH "${rpath}" NEW_RPATH "${installed_folder}")
else()
  # Linked without a search path (the engine found by the loader's own
  # configuration): nothing to point elsewhere.
  message(WARNING "${IN} has no library search path; installed, it loads the engine wherever the loader finds it")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
