# Fails when a product program carries a test double or test support: run as
#   cmake -DNM=<nm> -DPROGRAMS=<a;b> -P check_product_symbols.cmake
# The demangled symbol names must hold no class named Fake… and nothing of the test-support
# namespace kv::testing, nor of any other namespace named testing at any depth (GoogleTest's
# included). The sanitizer runtime's own names (__asan::FakeStack) are not ours.
set(forbidden "(^|[^A-Za-z0-9_])(Fake[A-Z]|testing::)")
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${NM} -C ${program} OUTPUT_VARIABLE symbols RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${program}: ${errors}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  set(found "")
  foreach(line IN LISTS lines)
    if(line MATCHES "${forbidden}" AND NOT line MATCHES "__asan::|__sanitizer::|__lsan::|__ubsan::")
      list(APPEND found "${line}")
    endif()
  endforeach()
  if(found)
    list(JOIN found "\n  " shown)
    message(FATAL_ERROR "${program} contains test-only code:\n  ${shown}")
  endif()
  message(STATUS "${program}: no test doubles")
endforeach()
