# Turns a PEM bundle into a C++ source that defines quib::builtin_root_pem().
file(READ "${BUNDLE}" pem)
string(LENGTH "${pem}" len)
# Raw string literals are limited in size by some compilers; emit pieces.
set(out "// Generated from ${BUNDLE}; do not edit.\n#include \"quib/trust_roots.h\"\n#include <string>\nnamespace quib {\nnamespace {\nconst char* const kPieces[] = {\n")
set(pos 0)
while(pos LESS len)
  string(SUBSTRING "${pem}" ${pos} 8000 piece)
  string(APPEND out "R\"QUIBPEM(${piece})QUIBPEM\",\n")
  math(EXPR pos "${pos} + 8000")
endwhile()
string(APPEND out "};\n}  // namespace\nstd::string builtin_root_pem() {\n  std::string pem;\n  pem.reserve(${len});\n  for (const char* p : kPieces) pem += p;\n  return pem;\n}\n}  // namespace quib\n")
file(WRITE "${OUT}" "${out}")
