# Builds the Go test server offline from Debian's packaged Go sources
# (GOPATH mode, no module downloads). Included by the client's tests.
set(QV_HY2_SERVER ${CMAKE_BINARY_DIR}/tests/peers/hysteria2-server/hysteria2-server)
include_guard(GLOBAL)
find_program(QV_GO_EXECUTABLE go REQUIRED)
set(QV_HY2_SERVER_DIR ${CMAKE_CURRENT_LIST_DIR})
file(GLOB QV_HY2_SERVER_SOURCES ${QV_HY2_SERVER_DIR}/*.go)
add_custom_command(
  OUTPUT ${QV_HY2_SERVER}
  COMMAND ${CMAKE_COMMAND} -E env GOPATH=/usr/share/gocode GO111MODULE=off GOFLAGS= GOPROXY=off
          CGO_ENABLED=0 GOCACHE=${CMAKE_BINARY_DIR}/tests/peers/hysteria2-server/gocache
          ${QV_GO_EXECUTABLE} build -o ${QV_HY2_SERVER} .
  WORKING_DIRECTORY ${QV_HY2_SERVER_DIR}
  DEPENDS ${QV_HY2_SERVER_SOURCES}
  COMMENT "Building the Hysteria 2 Go test server"
  VERBATIM)
add_custom_target(hysteria2_test_server DEPENDS ${QV_HY2_SERVER})
