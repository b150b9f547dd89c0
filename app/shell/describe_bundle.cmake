# Run by `cmake --install` once everything of the self-contained bundle is in
# place: its description ("bundle.json") gets the list of every file installed
# with it and the SHA-256 of each ("files"), so that an update can tell a
# whole tree from one that a power cut or a hand left short. The bundle holds
# files only: an update refuses a link in its tree (it could lead anywhere),
# so one installed here fails the install instead of every later package.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(READ "${root}/bundle.json" description)
set(files "{}")
foreach(installed IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  cmake_path(NORMAL_PATH installed)
  cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX "${installed}" NORMALIZE inside)
  if(NOT inside)
    continue()
  endif()
  cmake_path(RELATIVE_PATH installed BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE name)
  if(name STREQUAL "bundle.json")
    continue()
  endif()
  if(IS_SYMLINK "$ENV{DESTDIR}${installed}")
    message(FATAL_ERROR "${name} is installed as a symbolic link: the bundle holds files only, as an update accepts them")
  endif()
  file(SHA256 "$ENV{DESTDIR}${installed}" digest)
  string(JSON files SET "${files}" "${name}" "\"${digest}\"")
endforeach()
string(JSON description SET "${description}" files "${files}")
file(WRITE "${root}/bundle.json" "${description}\n")
