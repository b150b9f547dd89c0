# Writes builtin_roots.cpp with the system CA bundle (PEM) as a string.
if(EXISTS "${BUNDLE}")
  file(READ ${BUNDLE} pem)
else()
  # No bundle on the build machine: web-PKI verification then accepts nothing.
  set(pem "")
endif()
file(WRITE ${OUTPUT} "// Generated from the system CA bundle at build time.\n#include \"hysteria2/builtin_roots.h\"\n\nnamespace qc::hysteria2 {\nnamespace {\nconstexpr char kPem[] = R\"QVPEM(${pem})QVPEM\";\n}\nstd::string_view builtin_root_pem() noexcept { return {kPem, sizeof kPem - 1}; }\n}  // namespace qc::hysteria2\n")
