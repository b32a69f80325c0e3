# Turns nvcc's PTX of one kernel module into the text the plug-in carries.
#   MODE=declare: SOURCE (the .cu), RAW (nvcc's PTX), PTX (output): adds a module-level
#     ".global .texref" line for every FMR_TEXTURE(name) of the source after the
#     .address_size line (nvcc drops file-scope declarations the kernels reach only
#     through inline PTX).
#   MODE=embed: PTX, CPP (output), SYMBOL: a C++ file defining
#     const char* const fmr::embedded::<SYMBOL> with the text.
if(MODE STREQUAL "declare")
  file(READ "${SOURCE}" source)
  string(REGEX MATCHALL "FMR_TEXTURE\\(([A-Za-z0-9_]+)\\)" uses "${source}")
  set(declarations "")
  foreach(use ${uses})
    string(REGEX REPLACE "FMR_TEXTURE\\(([A-Za-z0-9_]+)\\)" "\\1" name "${use}")
    string(APPEND declarations ".global .texref ${name};\n")
  endforeach()
  file(READ "${RAW}" ptx)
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
