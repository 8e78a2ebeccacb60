# Test builds without a configured update key get a minisign key pair of their own, made once per
# build directory: the public half becomes KV_UPDATE_PUBLIC_KEY for this build only (the cache
# keeps its empty value), the secret half stays in build/test-keys for the tests that sign packages.
if(KV_UPDATE_PUBLIC_KEY STREQUAL "" AND KV_TEST_SEAMS)
  set(kv_key_dir ${CMAKE_BINARY_DIR}/test-keys)
  if(NOT EXISTS ${kv_key_dir}/update.pub)
    find_program(KV_MINISIGN minisign REQUIRED)
    file(MAKE_DIRECTORY ${kv_key_dir})
    execute_process(COMMAND ${KV_MINISIGN} -G -W -p ${kv_key_dir}/update.pub -s ${kv_key_dir}/update.key
                    RESULT_VARIABLE kv_key_result OUTPUT_QUIET ERROR_VARIABLE kv_key_error)
    if(NOT kv_key_result EQUAL 0)
      message(FATAL_ERROR "minisign could not make the test update key: ${kv_key_error}")
    endif()
  endif()
  execute_process(COMMAND base64 -w0 ${kv_key_dir}/update.pub OUTPUT_VARIABLE KV_UPDATE_PUBLIC_KEY
                  RESULT_VARIABLE kv_key_result)
  if(NOT kv_key_result EQUAL 0)
    message(FATAL_ERROR "could not encode the test update key")
  endif()
endif()
