# Writes OUT, a C++ source holding every PEM certificate of ROOTS_DIR (*.crt, in name order) as
# the built-in set of public root certificates. Run at build time by the qel_common library.
file(GLOB roots "${ROOTS_DIR}/*.crt")
list(SORT roots)
if(NOT roots)
  message(FATAL_ERROR "No root certificates in ${ROOTS_DIR}: install ca-certificates (scripts/install-deps.sh)")
endif()
set(body "")
set(count 0)
foreach(root IN LISTS roots)
  file(READ "${root}" pem)
  if(pem MATCHES "\\)pem\"")
    message(FATAL_ERROR "${root} cannot be embedded as a raw string")
  endif()
  get_filename_component(name "${root}" NAME)
  string(APPEND body "    // ${name}\n    R\"pem(${pem})pem\",\n")
  math(EXPR count "${count} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated at build time from ${ROOTS_DIR}: the built-in public root certificates.\n"
"#include \"verifier/roots.hpp\"\n\n"
"namespace qel::verifier {\n\n"
"namespace {\n"
"constexpr std::string_view kPublicRoots[${count}] = {\n${body}};\n"
"}  // namespace\n\n"
"std::span<const std::string_view> public_root_pems() { return kPublicRoots; }\n\n"
"}  // namespace qel::verifier\n")
file(RENAME "${OUT}.tmp" "${OUT}")
