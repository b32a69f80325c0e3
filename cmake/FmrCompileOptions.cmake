# Results are specified to the float operation: no contraction into FMA, no fast-math.
add_compile_options(
  -Wall -Wextra
  -ffp-contract=off
  -fno-fast-math
  $<$<COMPILE_LANGUAGE:CXX>:-fno-strict-aliasing>
)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  # SSE2 is the baseline; stay there so every build gives the same bits.
  add_compile_options(-msse2 -mfpmath=sse)
endif()

if(FMR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(FMR_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
