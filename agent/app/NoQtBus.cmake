# Run by ctest: fails when the application's executable uses Qt's bus module itself (needs its
# library, or refers to one of its names). Its session bus connections are its own (sd-bus);
# Qt's bus module is loaded only as a library that Qt's GUI library needs (its accessibility
# bridge on X11).
# -DBINARY=<path to harbek-agent>
if(NOT EXISTS "${BINARY}")
  message(FATAL_ERROR "no executable at ${BINARY}")
endif()
execute_process(COMMAND readelf -d ${BINARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE readelfResult)
execute_process(COMMAND nm -C -D --undefined-only ${BINARY} OUTPUT_VARIABLE undefined
                RESULT_VARIABLE nmResult)
if(NOT readelfResult EQUAL 0 OR NOT nmResult EQUAL 0)
  message(FATAL_ERROR "readelf or nm could not read ${BINARY}")
endif()
string(REGEX MATCHALL "[^\n]*(libQt6DBus|QDBus)[^\n]*" found "${dynamic}\n${undefined}")
if(found)
  string(REPLACE ";" "\n" found "${found}")
  message(FATAL_ERROR "${BINARY} uses Qt's bus module:\n${found}")
endif()
