# Run by ctest: fails when the application's executable defines a symbol of a test double (the
# tests' stand-ins, fakes and test-support classes) or of the test framework.
# -DBINARY=<path to harbek-agent>
if(NOT EXISTS "${BINARY}")
  message(FATAL_ERROR "no executable at ${BINARY}")
endif()
execute_process(COMMAND nm -C --defined-only ${BINARY}
                COMMAND grep -E "Fake[A-Z]|TestMessageList|StandIn|TestSupport|testing::"
                OUTPUT_VARIABLE found RESULTS_VARIABLE rcs)
list(GET rcs 0 nmResult)
if(NOT nmResult EQUAL 0)
  message(FATAL_ERROR "nm could not read ${BINARY}")
endif()
if(found)
  message(FATAL_ERROR "symbols of test doubles in ${BINARY}:\n${found}")
endif()
