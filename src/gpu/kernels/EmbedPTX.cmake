# Turns nvcc's PTX of one kernel module into the text the plug-in carries.
#   MODE=prepare: SOURCE (the .cu), RAW (nvcc's PTX), VERSION, PTX (output):
#     - sets the .version line to VERSION: nvcc writes the PTX ISA of its own release
#       (9.0 for nvcc 13), which drivers older than that release refuse to load,
#       though the kernels need nothing newer than VERSION (the build assembles the
#       result with ptxas, so a kernel that does need more fails the build);
#     - adds a module-level ".global .texref" line for every FMR_TEXTURE(name) of
#       the source after the .address_size line (nvcc drops file-scope declarations
#       the kernels reach only through inline PTX).
#   MODE=embed: PTX, CPP (output), SYMBOL: a C++ file defining
#     const char* const fmr::embedded::<SYMBOL> with the text.
if(MODE STREQUAL "prepare")
  file(READ "${SOURCE}" source)
  string(REGEX MATCHALL "FMR_TEXTURE\\(([A-Za-z0-9_]+)\\)" uses "${source}")
  set(declarations "")
  foreach(use ${uses})
    string(REGEX REPLACE "FMR_TEXTURE\\(([A-Za-z0-9_]+)\\)" "\\1" name "${use}")
    string(APPEND declarations ".global .texref ${name};\n")
  endforeach()
  file(READ "${RAW}" ptx)
  string(REGEX MATCH "\n\\.version [0-9]+\\.[0-9]+\n" version "${ptx}")
  if(NOT version)
    message(FATAL_ERROR "${RAW}: no .version line")
  endif()
  string(REPLACE "${version}" "\n.version ${VERSION}\n" ptx "${ptx}")
  string(FIND "${ptx}" ".address_size 64\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${RAW}: no .address_size 64 line")
  endif()
  string(REPLACE ".address_size 64\n" ".address_size 64\n\n${declarations}" ptx "${ptx}")
  file(WRITE "${PTX}" "${ptx}")
elseif(MODE STREQUAL "embed")
  file(READ "${PTX}" ptx)
  file(WRITE "${CPP}" "// Generated from the kernel module's PTX; do not edit.\nnamespace fmr::embedded {\nextern const char* const ${SYMBOL};\nconst char* const ${SYMBOL} = R\"FMRPTX(${ptx})FMRPTX\";\n}  // namespace fmr::embedded\n")
else()
  message(FATAL_ERROR "EmbedPTX.cmake: unknown MODE ${MODE}")
endif()
